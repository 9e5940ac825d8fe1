/*
 * Binds libcurl's and libarchive's functions at run time and hands them out as tables of function
 * pointers. A caller asks for a table, the accessor takes the one mutex, and the cache is
 * consulted with the file name in force and a loader to run for it. The names can be changed while
 * the process runs, which is why they share that mutex with the caches.
 */
#include "libraries.h"

#include <mutex>

#include "base/shared_library.h"
#include "tapline/upgrade/upgrade.h"

namespace tapline::upgrade {

namespace {

std::mutex libraryMu;
LibraryFiles libraryFiles = DefaultLibraryFiles();  // guarded by libraryMu
base::LibraryTables<CurlApi> curlTables;            // guarded by libraryMu
base::LibraryTables<ArchiveApi> archiveTables;      // guarded by libraryMu

// Both loaders send each of their failures through here, so the user sees the library's name, the
// low-level reason and the remedy in one message.
base::Error missingLibrary(const std::string& what, const base::Error& why) {
  return base::Error("tapline upgrade needs " + what + ", which could not be loaded (" +
                     why.message() + "); install it with your system's package manager");
}

base::Result<CurlApi> loadCurl(const std::string& file) {
  auto lib = base::SharedLibrary::open(file);
  if (!lib.ok()) return missingLibrary("libcurl", lib.error());
  CurlApi api{};
  base::Error why;
  // The chain stops at the first function that fails to bind, so why describes that one. A library
  // with none of them is reported by curl_global_init, the first in line.
  bool all = lib->bind(api.global_init, "curl_global_init", why) &&
             lib->bind(api.easy_init, "curl_easy_init", why) &&
             lib->bind(api.easy_cleanup, "curl_easy_cleanup", why) &&
             lib->bind(api.easy_setopt, "curl_easy_setopt", why) &&
             lib->bind(api.easy_getinfo, "curl_easy_getinfo", why) &&
             lib->bind(api.easy_perform, "curl_easy_perform", why) &&
             lib->bind(api.easy_strerror, "curl_easy_strerror", why);
  // Has to come before global_init is called: api starts zeroed, and after a failed bind some of
  // its pointers are unset.
  if (!all) return missingLibrary("libcurl", why);
  // Once per process, before any handle, as libcurl asks; this runs under libraryMu.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return missingLibrary("libcurl", base::Error(api.easy_strerror(rc)));
  return api;
}

base::Result<ArchiveApi> loadArchive(const std::string& file) {
  auto lib = base::SharedLibrary::open(file);
  if (!lib.ok()) return missingLibrary("libarchive", lib.error());
  ArchiveApi api{};
  base::Error why;
  // The members' types are checked by the compiler but these names only at run time, so a new
  // function needs a member in ArchiveApi and a matching line here.
  bool all = lib->bind(api.read_new, "archive_read_new", why) &&
             lib->bind(api.read_free, "archive_read_free", why) &&
             lib->bind(api.support_format_zip, "archive_read_support_format_zip", why) &&
             lib->bind(api.support_format_tar, "archive_read_support_format_tar", why) &&
             lib->bind(api.support_filter_gzip, "archive_read_support_filter_gzip", why) &&
             lib->bind(api.open_filename, "archive_read_open_filename", why) &&
             lib->bind(api.next_header, "archive_read_next_header", why) &&
             lib->bind(api.read_data, "archive_read_data", why) &&
             lib->bind(api.error_string, "archive_error_string", why) &&
             lib->bind(api.entry_pathname, "archive_entry_pathname", why) &&
             lib->bind(api.entry_filetype, "archive_entry_filetype", why);
  if (!all) return missingLibrary("libarchive", why);
  return api;
}

}  // namespace

// Reads no shared state, so it needs no lock and can initialise the libraryFiles global.
LibraryFiles DefaultLibraryFiles() {
  return {base::sharedLibraryFile("curl", "4"), base::sharedLibraryFile("archive", "13")};
}

// Changes the names only; nothing is loaded until the next curlApi or archiveApi call looks its
// table up.
void UseLibraryFiles(LibraryFiles named) {
  std::lock_guard lock(libraryMu);
  libraryFiles = std::move(named);
}

// The lock is held during the load, so two threads asking at once cannot both run loadCurl. A
// thread that wants libarchive waits as well.
base::Result<const CurlApi*> curlApi() {
  std::lock_guard lock(libraryMu);
  return curlTables.get(libraryFiles.curl, loadCurl);
}

base::Result<const ArchiveApi*> archiveApi() {
  std::lock_guard lock(libraryMu);
  return archiveTables.get(libraryFiles.archive, loadArchive);
}

}  // namespace tapline::upgrade
