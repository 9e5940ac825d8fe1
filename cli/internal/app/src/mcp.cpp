// The MCP server: the reading loop, the JSON-RPC methods and the tool calls.
#include "tapline/app/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/history/history.h"

namespace tapline::app {

using base::Json;
using base::OrderedJson;

namespace {

OrderedJson prop(const char* type, const char* description = nullptr) {
  OrderedJson p{{"type", type}};
  if (description) p["description"] = description;
  return p;
}

OrderedJson oneOf(std::initializer_list<const char*> values, const char* description = nullptr) {
  OrderedJson p{{"type", "string"}, {"enum", OrderedJson::array()}};
  for (const char* v : values) p["enum"].push_back(v);
  if (description) p["description"] = description;
  return p;
}

OrderedJson tool(const char* name, const char* description,
                 std::initializer_list<std::pair<const char*, OrderedJson>> props,
                 std::initializer_list<const char*> required) {
  OrderedJson properties = OrderedJson::object();
  for (const auto& [k, v] : props) properties[k] = v;
  OrderedJson req = OrderedJson::array();
  for (const char* r : required) req.push_back(r);
  return OrderedJson{
      {"name", name},
      {"description", description},
      {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", req}}}};
}

const OrderedJson& deviceProp() {
  static const OrderedJson p = prop("string", "board id; only needed with several boards");
  return p;
}

OrderedJson buildTools() {
  const OrderedJson num = prop("number");
  const OrderedJson str = prop("string");
  const OrderedJson& dev = deviceProp();
  OrderedJson tools = OrderedJson::array();
  // Daemon tools.
  tools.push_back(tool("screenshot",
                       "The iPhone's screen now (after the last action has settled). Coordinates "
                       "for the other tools are pixels of this image.",
                       {{"device", dev}}, {}));
  tools.push_back(tool(
      "tap",
      "Tap at x, y (screenshot pixels). The reply says verified false unless aim checked the "
      "pointer's position first.",
      {{"x", num},
       {"y", num},
       {"count", prop("integer", "taps in a row at the point; 2 is a double tap (default 1)")},
       {"aim", prop("boolean",
                    "find the pointer on screen and put it on the target before tapping (slower; "
                    "use after a missed tap). If it is not seen, it taps at the calibrated "
                    "position and says verified false")},
       {"strict",
        prop("boolean", "with aim: don't tap when the pointer is not seen (an error instead)")},
       {"device", dev}},
      {"x", "y"}));
  tools.push_back(tool(
      "longpress", "Press and hold at x, y.",
      {{"x", num}, {"y", num}, {"duration_ms", prop("integer", "default 1000")}, {"device", dev}},
      {"x", "y"}));
  tools.push_back(tool("swipe",
                       "Swipe from x1, y1 to x2, y2 (rests at the end, so lists stop there).",
                       {{"x1", num}, {"y1", num}, {"x2", num}, {"y2", num}, {"device", dev}},
                       {"x1", "y1", "x2", "y2"}));
  tools.push_back(tool("type_text",
                       "Type text into the focused field. ASCII only: Chinese is typed as pinyin "
                       "(then commit a candidate with press_key space or a tap).",
                       {{"text", str}, {"device", dev}}, {"text"}));
  tools.push_back(tool("press_key",
                       "Press a key or combo: enter, esc, tab, backspace, space, up, down, left, "
                       "right, cmd+a, shift+tab ...",
                       {{"key", str}, {"device", dev}}, {"key"}));
  tools.push_back(tool("press_button",
                       "Press a hardware button. Only HOME (go to the Home Screen).",
                       {{"button", oneOf({"HOME"})}, {"device", dev}}, {"button"}));
  tools.push_back(tool("device_info",
                       "Board status: mirroring (ap), video frozen (fz), app busy (busy), USB, BLE "
                       "link.",
                       {{"device", dev}}, {}));
  tools.push_back(tool("phone_audio",
                       "What the iPhone played in the last 30 s (a video, a call, an app's voice) "
                       "as words, or why it can't be heard (listening off, the app not sharing, no "
                       "Wi-Fi). The words can be partial or misheard.",
                       {{"device", dev}}, {}));
  // Local tools.
  tools.push_back(tool("history",
                       "What was done on the phone: action list (the newest runs) or show (one "
                       "run's steps, in 0-1000 screen units, each with the screenshot it was done "
                       "on). A run ends after 10 minutes idle.",
                       {{"action", oneOf({"list", "show"})},
                        {"run", prop("string", "run id from list; default the newest")}},
                       {"action"}));
  tools.push_back(
      tool("intent_list", "Saved intents: id, name, prompt, number of hints and steps.", {}, {}));
  tools.push_back(tool("intent_show",
                       "One saved intent: prompt, hints and its recorded steps (0-1000 screen "
                       "units) with their reference screens.",
                       {{"name", prop("string", "name or id")}}, {"name"}));
  OrderedJson hints{{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 6}};
  OrderedJson steps{{"type", "array"},
                    {"items", {{"type", "integer"}}},
                    {"description", "step numbers of that run (default: every replayable one)"}};
  tools.push_back(
      tool("intent_save",
           "Save what worked as an intent: a short prompt, up to 6 hints, and the "
           "replayable steps of a run (from history). Same name replaces.",
           {{"name", str},
            {"prompt", str},
            {"hints", hints},
            {"from_run", prop("string", "run id; its replayable steps become the intent's")},
            {"steps", steps}},
           {"name", "prompt"}));
  tools.push_back(tool("memory_recall",
                       "What the user told the agent before (preferences, facts, how an app "
                       "works), most related to the query first. The same MEMORY.md as the iOS "
                       "app.",
                       {{"query", str}, {"limit", prop("integer", "default 5")}}, {"query"}));
  tools.push_back(tool("memory_add",
                       "Remember one line the user said (a preference, a fact, or how an app "
                       "works). Passwords, codes and card or ID numbers are refused.",
                       {{"text", str},
                        {"kind", oneOf({"preference", "fact", "app"})},
                        {"topic", prop("string", "app or subject, e.g. wechat")}},
                       {"text"}));
  return tools;
}

// Text that came from outside may hold broken UTF-8; it must not cost the reply.
std::string dump(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Argument values count only when of the right JSON type.
double number(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<double>() : 0;
}
long long integer(const Json& args, const char* key) {
  double v = number(args, key);
  if (!std::isfinite(v) || std::fabs(v) > 9e18) return 0;
  return static_cast<long long>(v);  // truncation, as documented for the tools
}
bool isTrue(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}
std::string text(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

OrderedJson reply(const OrderedJson& id) {
  return OrderedJson{{"jsonrpc", "2.0"}, {"id", id}};
}

std::string errorReply(const OrderedJson& id, int code, const std::string& message) {
  OrderedJson r = reply(id);
  r["error"] = OrderedJson{{"code", code}, {"message", message}};
  return dump(r);
}

}  // namespace

const OrderedJson& mcpTools() {
  static const OrderedJson tools = buildTools();
  return tools;
}

long long mcpMaxSize() {
  const char* env = std::getenv("TAPLINE_MCP_MAX_SIZE");
  if (!env) return kMcpMaxSize;
  auto v = base::parseInt(base::trimSpace(env));
  return v && *v >= 0 ? *v : kMcpMaxSize;
}

long long recallLimit(const Json& args) {
  long long limit = integer(args, "limit");
  return limit > 0 ? limit : 5;
}

ToolResult ToolResult::text(const std::string& text, bool isError) {
  ToolResult r;
  r.content.push_back(OrderedJson{{"type", "text"}, {"text", text}});
  r.isError = isError;
  return r;
}

OrderedJson ToolResult::ToJson() const {
  return OrderedJson{{"content", content}, {"isError", isError}};
}

void McpServer::Serve(int inFd, std::ostream& out) {
  std::string buf;
  std::vector<char> chunk(kMcpReadBuffer);
  auto flushLine = [&](std::string_view line) {
    if (auto r = handle(line)) {
      out << *r << "\n";
      out.flush();
    }
  };
  for (;;) {
    ssize_t n = ::read(inFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || n < 0) break;
    size_t from = buf.size();
    buf.append(chunk.data(), static_cast<size_t>(n));
    // Lines longer than the buffer simply keep growing buf until their newline.
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
      flushLine(std::string_view(buf).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    buf.erase(0, start);
  }
  if (!buf.empty()) flushLine(buf);
}

std::optional<std::string> McpServer::handle(std::string_view line) {
  auto msg = base::parseJson(line);
  auto isMessage = [&] {
    if (!msg || !msg->is_object()) return false;
    for (const char* key : {"jsonrpc", "method"}) {
      auto it = msg->find(key);
      if (it != msg->end() && !it->is_string() && !it->is_null()) return false;
    }
    return true;
  };
  if (!isMessage()) return errorReply(nullptr, kParseError, "parse error");
  auto idIt = msg->find("id");
  if (idIt == msg->end()) return std::nullopt;  // a notification: never answered
  // The id goes back exactly as it came (number, string or null).
  OrderedJson id = OrderedJson::parse(idIt->dump());
  std::string method = text(*msg, "method");
  Json params = msg->contains("params") ? (*msg)["params"] : Json();

  OrderedJson result;
  if (method == "initialize") {
    std::string asked = params.is_object() ? text(params, "protocolVersion") : "";
    result = OrderedJson{{"protocolVersion", asked.empty() ? kProtocolVersion : asked},
                         {"capabilities", {{"tools", OrderedJson::object()}}},
                         {"serverInfo", {{"name", "tapline"}, {"version", version}}},
                         {"instructions", kInstructions}};
  } else if (method == "ping") {
    result = OrderedJson::object();
  } else if (method == "tools/list") {
    result = OrderedJson{{"tools", mcpTools()}};
  } else if (method == "tools/call") {
    if (!params.is_object())
      return errorReply(id, kInvalidParams, "params: expected an object with name and arguments");
    auto name = params.find("name");
    if (name != params.end() && !name->is_string())
      return errorReply(id, kInvalidParams, "params: name must be a string");
    auto args = params.find("arguments");
    if (args != params.end() && !args->is_object() && !args->is_null())
      return errorReply(id, kInvalidParams, "params: arguments must be an object");
    Json arguments = args != params.end() && args->is_object() ? *args : Json::object();
    result = callTool(text(params, "name"), arguments).ToJson();
  } else {
    return errorReply(id, kMethodNotFound, "method not found: " + method);
  }
  OrderedJson r = reply(id);
  r["result"] = std::move(result);
  return dump(r);
}

std::optional<ToolResult> McpServer::callLocal(const std::string& name, const Json& args) {
  std::string runs = base::joinPath(home, history::kRunsFolder);
  base::Result<OrderedJson> data = OrderedJson();
  if (name == "history") {
    if (text(args, "action") == "show") {
      auto run = history::Load(runs, text(args, "run"));
      data = run.ok() ? base::Result<OrderedJson>(run->ToJson()) : run.error();
    } else {
      auto list = history::List(runs, history::kListRuns);
      if (list.ok()) {
        OrderedJson all = OrderedJson::array();
        for (const auto& s : *list) all.push_back(s.ToJson());
        data = OrderedJson{{"runs", all}};
      } else {
        data = list.error();
      }
    }
  } else if (name == "intent_list" || name == "intent_show" || name == "intent_save" ||
             name == "memory_recall" || name == "memory_add") {
    data = callRecords(home, name, args);
  } else {
    return std::nullopt;
  }
  if (!data.ok()) return ToolResult::text(data.error().message(), true);
  return ToolResult::text(dump(*data));
}

std::optional<daemon::Request> McpServer::daemonRequest(const std::string& name,
                                                        const Json& args) const {
  daemon::Request req;
  req.device = text(args, "device");
  if (req.device.empty())
    if (const char* env = std::getenv("TAPLINE_DEVICE")) req.device = env;
  // Coordinates the model sends are pixels of the screenshot it was given, so
  // every phone action names that screenshot's size for the daemon to convert.
  req.max_size = maxSize;
  if (name == "screenshot") {
    req.cmd = "screenshot";
  } else if (name == "tap" || name == "longpress") {
    req.cmd = name;
    req.pts = {number(args, "x"), number(args, "y")};
    req.ms = integer(args, "duration_ms");
    req.count = integer(args, "count");
    if (name == "tap") {
      req.aim = isTrue(args, "aim");
      req.strict = isTrue(args, "strict");
    }
  } else if (name == "swipe") {
    req.cmd = "swipe";
    req.pts = {number(args, "x1"), number(args, "y1"), number(args, "x2"), number(args, "y2")};
  } else if (name == "type_text") {
    req.cmd = "text";
    req.text = text(args, "text");
  } else if (name == "press_key") {
    req.cmd = "keys";
    req.text = text(args, "key");
  } else if (name == "press_button") {
    req.cmd = "button";
    req.text = text(args, "button");
  } else if (name == "device_info") {
    req.cmd = "info";
    req.max_size = 0;
  } else if (name == "phone_audio") {
    req.cmd = "listen";
    req.max_size = 0;
  } else {
    return std::nullopt;
  }
  return req;
}

ToolResult McpServer::callTool(const std::string& name, const Json& args) {
  if (auto local = callLocal(name, args)) return *local;
  auto req = daemonRequest(name, args);
  if (!req) return ToolResult::text("unknown tool " + name, true);

  auto raw = call(*req);
  if (!raw.ok()) return ToolResult::text(raw.error().message(), true);
  auto resp = daemon::Response::Decode(*raw);
  if (!resp.ok()) return ToolResult::text("bad response from the daemon", true);
  if (resp->status != "ok") return ToolResult::text(resp->error, true);

  const OrderedJson data = resp->data ? *resp->data : OrderedJson();
  auto field = [&](const char* key) {
    auto it = data.is_object() ? data.find(key) : data.end();
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto count = [&](const char* key) {
    auto it = data.is_object() ? data.find(key) : data.end();
    return it != data.end() && it->is_number() ? it->get<long long>() : 0LL;
  };
  if (name == "screenshot") {
    ToolResult r;
    r.content.push_back(OrderedJson{
        {"type", "image"}, {"data", field("data")}, {"mimeType", "image/" + field("format")}});
    std::string caption = std::to_string(count("width")) + "x" + std::to_string(count("height")) +
                          " screenshot; tap coordinates are pixels of this image";
    if (std::string warning = field("warning"); !warning.empty())
      caption = "STALE: " + warning + "\n" + caption;
    r.content.push_back(OrderedJson{{"type", "text"}, {"text", caption}});
    return r;
  }
  if (name == "phone_audio") return ToolResult::text(field("heard"));
  return ToolResult::text(resp->data ? dump(*resp->data) : "");
}

}  // namespace tapline::app
