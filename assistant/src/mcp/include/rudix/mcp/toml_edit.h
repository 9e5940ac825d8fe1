#pragma once
// Span-based editing of Codex's TOML configuration. Only the statements that define
// mcp_servers.rudix-assistant (its table, sub-tables and dotted keys) are replaced or
// removed; every other byte, comments included, is copied through. toml++ is the judge of
// validity: the input is parsed before editing and the output is parsed again and compared
// with the input (everything but our entry must read the same) before it is returned.

#include <optional>
#include <string>
#include <string_view>

#include "rudix/error/error.h"
#include "rudix/mcp/json_edit.h"

namespace rudix::mcp::toml {

// The table of MCP servers in Codex's configuration.
inline constexpr std::string_view kServersTable = "mcp_servers";

// The mcp_servers.rudix-assistant value converted to JSON, if any. Empty text is an empty
// document; text that toml++ rejects, or an mcp_servers that is not a table, is
// config_unparseable.
error::Result<std::optional<Json>> entry(std::string_view text);

// Installs (`entry` given, must be an object) or removes mcp_servers.rudix-assistant.
error::Result<std::string> edit(std::string_view text, const std::optional<Json>& entry);

// Any TOML text converted to a JSON value (tables become objects, dates their text form).
error::Result<Json> to_json(std::string_view text);

}  // namespace rudix::mcp::toml
