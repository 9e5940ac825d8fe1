#pragma once
// The four AI clients and the per-client view of their configuration text: which editor
// reads and writes it, and how an entry is shown to the user.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rudix/error/error.h"
#include "rudix/mcp/json_edit.h"

namespace rudix::mcp {

// The order orders results, maps and the journal index: keep it.
enum class ClientId : std::uint8_t { ClaudeCode = 0, ClaudeDesktop, Codex, Cursor };

inline constexpr std::array<ClientId, 4> kAllClients = {
    ClientId::ClaudeCode, ClientId::ClaudeDesktop, ClientId::Codex, ClientId::Cursor};

std::string_view client_key(ClientId id);   // "claude-code", "claude-desktop", "codex", "cursor"
std::string_view client_name(ClientId id);  // "Claude Code", ...
std::optional<ClientId> parse_client(std::string_view key);

// The entry currently installed in a client's file (none for a missing file or no entry).
error::Result<std::optional<Json>> client_entry(ClientId id,
                                                const std::optional<std::string>& bytes);

// The file text with our entry set (`entry` given) or removed. A missing file is "{}" for the
// JSON clients and empty text for Codex.
error::Result<std::string> client_edit(ClientId id, const std::optional<std::string>& bytes,
                                       const std::optional<Json>& entry);

// Text shown to the user for an entry: empty without one; the TOML table for Codex; the
// {"mcpServers": {"rudix-assistant": entry}} object with two-space indentation otherwise.
error::Result<std::string> snippet(ClientId id, const std::optional<Json>& entry);

}  // namespace rudix::mcp
