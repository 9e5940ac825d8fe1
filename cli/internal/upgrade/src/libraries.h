#pragma once
// libcurl and libarchive, loaded on the first download or extraction: only
// `tapline upgrade` needs them, and every other command starts faster without
// the dozens of libraries they bring along.

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include "base/result.h"

namespace tapline::upgrade {

// The libcurl functions the downloader calls.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
};

// The libarchive functions the extractor calls.
struct ArchiveApi {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_support_format_zip) support_format_zip;
  decltype(&archive_read_support_format_tar) support_format_tar;
  decltype(&archive_read_support_filter_gzip) support_filter_gzip;
  decltype(&archive_read_open_filename) open_filename;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_filetype) entry_filetype;
};

// The tables for the files that UseLibraryFiles last named, loaded once per file
// (curl_global_init included); an error says which library is missing and what to
// install.
base::Result<const CurlApi*> curlApi();
base::Result<const ArchiveApi*> archiveApi();

}  // namespace tapline::upgrade
