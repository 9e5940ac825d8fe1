/*
 * Gives the four clients one interface for finding, setting and rendering their configuration
 * entry. A key or id is resolved through a fixed table, then the text goes to the TOML functions
 * for Codex and to the JSON ones for the rest. Config bytes are checked for UTF-8 before either
 * parser sees them, so an encoding error is reported by its position.
 */
#include "rudix/mcp/client.h"

#include "rudix/mcp/toml_edit.h"

namespace rudix::mcp {

namespace {

struct ClientInfo {
  std::string_view key;
  std::string_view name;
};

// Indexed by the numeric value of ClientId, so the rows must stay in the order of its enumerators.
constexpr std::array<ClientInfo, 4> kInfo = {{
    {"claude-code", "Claude Code"},
    {"claude-desktop", "Claude Desktop"},
    {"codex", "Codex"},
    {"cursor", "Cursor"},
}};

// Bytes that are not UTF-8, told with where the first bad byte is.
error::AppError not_utf8(std::string_view bytes, std::size_t at) {
  return error::AppError::make(error::ErrorKind::ConfigUnparseable,
                               located(bytes, at, "bytes that are not UTF-8"));
}

}  // namespace

std::string_view client_key(ClientId id) {
  return kInfo[static_cast<int>(id)].key;
}
std::string_view client_name(ClientId id) {
  return kInfo[static_cast<int>(id)].name;
}

std::optional<ClientId> parse_client(std::string_view key) {
  for (ClientId id : kAllClients) {
    if (client_key(id) == key) return id;
  }
  return std::nullopt;
}

error::Result<std::optional<Json>> client_entry(ClientId id,
                                                const std::optional<std::string>& bytes) {
  // No file means no entry, which is a success and not an error.
  if (!bytes) return std::optional<Json>();
  if (auto bad = utf8_error_at(*bytes)) return not_utf8(*bytes, *bad);
  if (id == ClientId::Codex) return toml::entry(*bytes);
  return entry(*bytes);
}

error::Result<std::string> client_edit(ClientId id, const std::optional<std::string>& bytes,
                                       const std::optional<Json>& value) {
  if (bytes) {
    if (auto bad = utf8_error_at(*bytes)) return not_utf8(*bytes, *bad);
  }
  if (id == ClientId::Codex) return toml::edit(bytes ? *bytes : std::string(), value);
  // A missing file starts as an empty object because edit refuses empty text; a file that exists
  // but is empty therefore still fails.
  return edit(bytes ? *bytes : std::string("{}"), value);
}

error::Result<std::string> snippet(ClientId id, const std::optional<Json>& value) {
  if (!value) return std::string();
  if (id == ClientId::Codex) return toml::edit("", value);
  Json wrapper = Json::object();
  wrapper[std::string(kServersKey)][std::string(kServerName)] = *value;
  try {
    return wrapper.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return error::fail(error::ErrorKind::ConfigUnparseable);
  }
}

}  // namespace rudix::mcp
