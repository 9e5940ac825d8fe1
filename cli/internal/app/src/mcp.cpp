// The MCP server: the reading loop, the JSON-RPC methods and the tool calls.
#include "tapline/app/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/history/history.h"

namespace tapline::app {

using base::Json;
using base::OrderedJson;

namespace {

// Builds one JSON Schema property. A null description leaves the key out altogether, so
// prop("number") gives {"type":"number"}.
OrderedJson prop(const char* type, const char* description = nullptr) {
  OrderedJson p{{"type", type}};
  if (description) p["description"] = description;
  return p;
}

// A string property limited to the listed values: oneOf({"HOME"}) gives
// {"type":"string","enum":["HOME"]}.
OrderedJson oneOf(std::initializer_list<const char*> values, const char* description = nullptr) {
  OrderedJson p{{"type", "string"}, {"enum", OrderedJson::array()}};
  for (const char* v : values) p["enum"].push_back(v);
  if (description) p["description"] = description;
  return p;
}

// OrderedJson keeps insertion order, so a client sees the parameters in the order the table writes
// them. Starting from object() makes an empty list come out as {} rather than null, which
// intent_list relies on.
OrderedJson props(std::initializer_list<std::pair<const char*, OrderedJson>> list) {
  OrderedJson properties = OrderedJson::object();
  for (const auto& [k, v] : list) properties[k] = v;
  return properties;
}

const OrderedJson& deviceProp() {
  static const OrderedJson p = prop("string", "board id; only needed with several boards");
  return p;
}

// Text that came from outside may hold broken UTF-8; it must not cost the reply.
std::string dump(const OrderedJson& v) {
  // The indent of -1 keeps the whole value on one line, which the protocol here needs because
  // Serve and its client split messages at newlines. The replace handler substitutes bad bytes
  // where the default handler would throw.
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Argument values count only when of the right JSON type.
double number(const Json& args, const char* key) {
  // A missing key and a value of another type both read as 0, so the string "12" does not count as
  // 12.
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<double>() : 0;
}
long long integer(const Json& args, const char* key) {
  double v = number(args, key);
  // The test must come before the cast: converting a double outside the range of long long is
  // undefined behaviour. 9e18 lies just under the limit of about 9.22e18. Within the range 2.9
  // becomes 2 and -2.9 becomes -2.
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

// The envelope shared by both kinds of answer. The caller adds exactly one more key, "result" in
// handle or "error" in errorReply.
OrderedJson reply(const OrderedJson& id) {
  return OrderedJson{{"jsonrpc", "2.0"}, {"id", id}};
}

std::string errorReply(const OrderedJson& id, int code, const std::string& message) {
  OrderedJson r = reply(id);
  r["error"] = OrderedJson{{"code", code}, {"message", message}};
  return dump(r);
}

// The arguments each daemon tool copies into its request.
void fillPoint(daemon::Request& req, const Json& args) {
  // Shared by tap and longpress, whose schemas each offer only one of the two extra arguments. An
  // argument left out goes to the daemon as 0, not as the default its description mentions.
  req.pts = {number(args, "x"), number(args, "y")};
  req.ms = integer(args, "duration_ms");
  req.count = integer(args, "count");
}
void fillTap(daemon::Request& req, const Json& args) {
  fillPoint(req, args);
  req.aim = isTrue(args, "aim");
  req.strict = isTrue(args, "strict");
}
void fillSwipe(daemon::Request& req, const Json& args) {
  // The points are one flat list, start first and then end, so the order of these four values
  // carries the meaning.
  req.pts = {number(args, "x1"), number(args, "y1"), number(args, "x2"), number(args, "y2")};
}
void fillTypedText(daemon::Request& req, const Json& args) {
  req.text = text(args, "text");
}
void fillKey(daemon::Request& req, const Json& args) {
  req.text = text(args, "key");
}
void fillButton(daemon::Request& req, const Json& args) {
  req.text = text(args, "button");
}

// A field of the daemon's data; empty or 0 when missing or of another type.
std::string dataText(const OrderedJson& data, const char* key) {
  // callDaemon hands a shape function a null value when the response has no data. The object test
  // covers that case, and the caller then gets an empty string.
  auto it = data.is_object() ? data.find(key) : data.end();
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}
long long dataCount(const OrderedJson& data, const char* key) {
  auto it = data.is_object() ? data.find(key) : data.end();
  return it != data.end() && it->is_number() ? it->get<long long>() : 0LL;
}

// The picture itself, and a caption that says whose pixels coordinates are.
ToolResult screenshotResult(const OrderedJson& data) {
  // Replaces the plain JSON text that callDaemon would otherwise return, so the client receives a
  // real image item. A format of "jpeg" gives the type "image/jpeg", and a width of 460 with a
  // height of 1000 starts the caption with "460x1000".
  ToolResult r;
  r.content.push_back(OrderedJson{{"type", "image"},
                                  {"data", dataText(data, "data")},
                                  {"mimeType", "image/" + dataText(data, "format")}});
  std::string caption = std::to_string(dataCount(data, "width")) + "x" +
                        std::to_string(dataCount(data, "height")) +
                        " screenshot; tap coordinates are pixels of this image";
  // The warning goes in front on a line of its own, so that it is read before the size and the
  // advice on coordinates.
  if (std::string warning = dataText(data, "warning"); !warning.empty())
    caption = "STALE: " + warning + "\n" + caption;
  r.content.push_back(OrderedJson{{"type", "text"}, {"text", caption}});
  return r;
}

// Passes on only the words heard; without this shape the model would get the daemon's whole data
// object as JSON.
ToolResult heardResult(const OrderedJson& data) {
  return ToolResult::text(dataText(data, "heard"));
}

// Only "show" selects a single run; any other action, a missing one included, gives the list. TRY
// returns early with the store's error, which callLocal turns into an error result.
base::Result<OrderedJson> historyTool(const std::string& home, const Json& args) {
  std::string runs = base::joinPath(home, history::kRunsFolder);
  if (text(args, "action") == "show") {
    TRY(auto run, history::Load(runs, text(args, "run")));
    return run.ToJson();
  }
  TRY(auto list, history::List(runs, history::kListRuns));
  OrderedJson all = OrderedJson::array();
  for (const auto& s : list) all.push_back(s.ToJson());
  return OrderedJson{{"runs", all}};
}

// Each row is one of two kinds. A daemon tool names a verb, plus an optional fill for its
// arguments and an optional shape for its reply. A local tool sets local instead, and callTool
// picks the path by testing that field alone. To add a tool, add a row here; the listing and the
// lookup both read this table.
std::vector<McpTool> buildToolTable() {
  const OrderedJson num = prop("number");
  const OrderedJson str = prop("string");
  const OrderedJson& dev = deviceProp();
  const OrderedJson hints{{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 6}};
  const OrderedJson steps{
      {"type", "array"},
      {"items", {{"type", "integer"}}},
      {"description", "step numbers of that run (default: every replayable one)"}};
  // The order of the rows is the order tools/list reports. Names must be unique, because
  // findMcpTool stops at the first match.
  return {
      // Daemon tools.
      {.name = "screenshot",
       .description = "The iPhone's screen now (after the last action has settled). Coordinates "
                      "for the other tools are pixels of this image.",
       .properties = props({{"device", dev}}),
       .verb = "screenshot",
       .shape = screenshotResult},
      {.name = "tap",
       .description =
           "Tap at x, y (screenshot pixels). The reply says verified false unless aim checked the "
           "pointer's position first.",
       .properties = props(
           {{"x", num},
            {"y", num},
            {"count", prop("integer", "taps in a row at the point; 2 is a double tap (default 1)")},
            {"aim", prop("boolean",
                         "find the pointer on screen and put it on the target before tapping "
                         "(slower; use after a missed tap). If it is not seen, it taps at the "
                         "calibrated position and says verified false")},
            {"strict", prop("boolean",
                            "with aim: don't tap when the pointer is not seen (an error instead)")},
            {"device", dev}}),
       .required = {"x", "y"},
       .verb = "tap",
       .fill = fillTap},
      {.name = "longpress",
       .description = "Press and hold at x, y.",
       .properties = props({{"x", num},
                            {"y", num},
                            {"duration_ms", prop("integer", "default 1000")},
                            {"device", dev}}),
       .required = {"x", "y"},
       .verb = "longpress",
       .fill = fillPoint},
      {.name = "swipe",
       .description = "Swipe from x1, y1 to x2, y2 (rests at the end, so lists stop there).",
       .properties = props({{"x1", num}, {"y1", num}, {"x2", num}, {"y2", num}, {"device", dev}}),
       .required = {"x1", "y1", "x2", "y2"},
       .verb = "swipe",
       .fill = fillSwipe},
      {.name = "type_text",
       .description = "Type text into the focused field. ASCII only: Chinese is typed as pinyin "
                      "(then commit a candidate with press_key space or a tap).",
       .properties = props({{"text", str}, {"device", dev}}),
       .required = {"text"},
       .verb = "text",
       .fill = fillTypedText},
      {.name = "press_key",
       .description = "Press a key or combo: enter, esc, tab, backspace, space, up, down, left, "
                      "right, cmd+a, shift+tab ...",
       .properties = props({{"key", str}, {"device", dev}}),
       .required = {"key"},
       .verb = "keys",
       .fill = fillKey},
      {.name = "press_button",
       .description = "Press a hardware button. Only HOME (go to the Home Screen).",
       .properties = props({{"button", oneOf({"HOME"})}, {"device", dev}}),
       .required = {"button"},
       .verb = "button",
       .fill = fillButton},
      {.name = "device_info",
       .description = "Board status: mirroring (ap), video frozen (fz), app busy (busy), USB, BLE "
                      "link.",
       .properties = props({{"device", dev}}),
       .verb = "info",
       .sized = false},
      {.name = "phone_audio",
       .description =
           "What the iPhone played in the last 30 s (a video, a call, an app's voice) as words, or "
           "why it can't be heard (listening off, the app not sharing, no Wi-Fi). The words can "
           "be partial or misheard.",
       .properties = props({{"device", dev}}),
       .verb = "listen",
       .sized = false,
       .shape = heardResult},
      // Local tools.
      {.name = "history",
       .description = "What was done on the phone: action list (the newest runs) or show (one "
                      "run's steps, in 0-1000 screen units, each with the screenshot it was done "
                      "on). A run ends after 10 minutes idle.",
       .properties = props({{"action", oneOf({"list", "show"})},
                            {"run", prop("string", "run id from list; default the newest")}}),
       .required = {"action"},
       .local = historyTool},
      {.name = "intent_list",
       .description = "Saved intents: id, name, prompt, number of hints and steps.",
       .properties = props({}),
       .local = intentListTool},
      {.name = "intent_show",
       .description = "One saved intent: prompt, hints and its recorded steps (0-1000 screen "
                      "units) with their reference screens.",
       .properties = props({{"name", prop("string", "name or id")}}),
       .required = {"name"},
       .local = intentShowTool},
      {.name = "intent_save",
       .description = "Save what worked as an intent: a short prompt, up to 6 hints, and the "
                      "replayable steps of a run (from history). Same name replaces.",
       .properties =
           props({{"name", str},
                  {"prompt", str},
                  {"hints", hints},
                  {"from_run", prop("string", "run id; its replayable steps become the intent's")},
                  {"steps", steps}}),
       .required = {"name", "prompt"},
       .local = intentSaveTool},
      {.name = "memory_recall",
       .description = "What the user told the agent before (preferences, facts, how an app "
                      "works), most related to the query first. The same MEMORY.md as the iOS "
                      "app.",
       .properties = props({{"query", str}, {"limit", prop("integer", "default 5")}}),
       .required = {"query"},
       .local = memoryRecallTool},
      {.name = "memory_add",
       .description = "Remember one line the user said (a preference, a fact, or how an app "
                      "works). Passwords, codes and card or ID numbers are refused.",
       .properties = props({{"text", str},
                            {"kind", oneOf({"preference", "fact", "app"})},
                            {"topic", prop("string", "app or subject, e.g. wechat")}}),
       .required = {"text"},
       .local = memoryAddTool},
  };
}

}  // namespace

// Only the name, the description and the input schema reach the client; the verb and the functions
// stay inside the server. A tool without required arguments still sends an empty array, since req
// starts as array() and not as null.
OrderedJson McpTool::ToJson() const {
  OrderedJson req = OrderedJson::array();
  for (const auto& r : required) req.push_back(r);
  return OrderedJson{
      {"name", name},
      {"description", description},
      {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", req}}}};
}

// The table is built on the first call and never changes afterwards. C++ guarantees that the
// initialization runs once even if the reader and the tool thread arrive together, and the
// pointers handed out by findMcpTool stay valid for that reason.
const std::vector<McpTool>& mcpToolTable() {
  static const std::vector<McpTool> table = buildToolTable();
  return table;
}

// Compares names exactly, case included, and returns null for an unknown one; callTool turns that
// into an error result.
const McpTool* findMcpTool(const std::string& name) {
  for (const auto& t : mcpToolTable())
    if (t.name == name) return &t;
  return nullptr;
}

const OrderedJson& mcpTools() {
  static const OrderedJson tools = [] {
    OrderedJson all = OrderedJson::array();
    for (const auto& t : mcpToolTable()) all.push_back(t.ToJson());
    return all;
  }();
  return tools;
}

// The environment value wins when it is a whole number of 0 or more, with surrounding spaces
// allowed: " 800 " gives 800. Anything else, such as "-1" or "big", falls back to kMcpMaxSize.
long long mcpMaxSize() {
  const char* env = std::getenv("TAPLINE_MCP_MAX_SIZE");
  if (!env) return kMcpMaxSize;
  auto v = base::parseInt(base::trimSpace(env));
  return v && *v >= 0 ? *v : kMcpMaxSize;
}

// The result is always positive. A limit that is missing, of the wrong type, zero or negative
// becomes 5, and so does 0.5, because integer truncates it to 0 first.
long long recallLimit(const Json& args) {
  long long limit = integer(args, "limit");
  return limit > 0 ? limit : 5;
}

// A tool that fails still produces a normal JSON-RPC result, with isError set and the message as
// its text. The model can then read the reason, while errorReply is kept for malformed requests
// and unknown methods.
ToolResult ToolResult::text(const std::string& text, bool isError) {
  ToolResult r;
  r.content.push_back(OrderedJson{{"type", "text"}, {"text", text}});
  r.isError = isError;
  return r;
}

OrderedJson ToolResult::ToJson() const {
  return OrderedJson{{"content", content}, {"isError", isError}};
}

namespace {

// Reply lines come from the reader and from the tool calls' thread: one at a time.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const std::string& line) {
    // The lock covers the line, its newline and the flush together, so a progress line cannot land
    // in the middle of a reply. The flush matters because the client may be waiting for this very
    // line before it sends anything more.
    std::lock_guard lk(mu_);
    out_ << line << "\n";
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// The id of a request as text, to match a cancellation against.
std::string idKey(const Json& id) {
  // The dump keeps the JSON type visible: the number 1 gives 1 and the string "1" gives "1" with
  // its quotes, so a cancellation for one does not hit the other.
  return id.dump();
}

// The id of a tools/call request; none for any other message. Malformed calls
// are answered by handle at once, like any other request.
std::optional<std::string> toolCallId(const std::optional<Json>& msg) {
  if (!msg || !msg->is_object() || text(*msg, "method") != "tools/call") return std::nullopt;
  auto id = msg->find("id");
  // A tools/call without an id is a notification. It goes to handle, which returns before it looks
  // at the method, so the tool does not run.
  if (id == msg->end()) return std::nullopt;
  auto params = msg->find("params");
  if (params == msg->end() || !params->is_object()) return std::nullopt;
  return idKey(*id);
}

// The request a notifications/cancelled names; none for any other message.
std::optional<std::string> cancelledId(const std::optional<Json>& msg) {
  if (!msg || !msg->is_object() || text(*msg, "method") != "notifications/cancelled")
    return std::nullopt;
  auto params = msg->find("params");
  if (params == msg->end() || !params->is_object()) return std::nullopt;
  auto id = params->find("requestId");
  if (id == params->end()) return std::nullopt;
  // Uses the same idKey as toolCallId; the two texts must be formed alike or cancel would find
  // nothing.
  return idKey(*id);
}

// The progress token of a request's params (_meta.progressToken): a string or a
// whole number, echoed as it came; none when absent or of another type.
std::optional<OrderedJson> progressTokenOf(const Json& params) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  // is_number_integer looks at how the number was written, so 7 is accepted and 7.0 is not.
  if (token == meta->end() || !(token->is_string() || token->is_number_integer()))
    return std::nullopt;
  // Json and OrderedJson are separate types; going through text converts the token and keeps it a
  // string or a number as it was.
  return OrderedJson::parse(token->dump());
}

// The tool calls of one session, run one after another on a thread of their own
// so that the reader stays free for ping and cancellations.
class ToolCalls {
 public:
  // The thread starts in the body, when all members exist, because run uses the mutex, the
  // condition variable and the queue at once. If it cannot start, worker_ stays unjoinable, and
  // that is what add tests.
  ToolCalls(McpServer& server, LineWriter& out) : server_(server), out_(out) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread of their own the calls run on the reader, as they come.
    }
  }
  // Serve has normally called finish already. The joinable test there makes a second call
  // harmless, and on an early exit this join keeps std::thread from terminating the program.
  ~ToolCalls() { finish(); }

  // The line is stored as text and parsed again by handle when its turn comes. Each call gets its
  // own cancellable context, so stopping one leaves the others in the queue alone.
  void add(std::string key, std::string line) {
    auto c = std::make_shared<Call>(
        Call{std::move(key), std::move(line), base::Context::background().withCancel()});
    // Without a worker the reader answers here and reads nothing until the call is done, so a
    // cancellation sent meanwhile is seen too late to stop it.
    if (!worker_.joinable()) {
      answer(*c);
      return;
    }
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  // A call not started yet is dropped; the running one is stopped. Neither is answered.
  void cancel(const std::string& key) {
    std::lock_guard lk(mu_);
    // Every waiting call with this key goes, not just the first. An id that is neither waiting nor
    // running changes nothing.
    std::erase_if(queue_, [&](const auto& c) { return c->key == key; });
    if (running_ && running_->key == key) {
      // Both steps are needed: the context asks the work to stop, and the flag makes answer drop
      // the reply if the work finishes anyway.
      running_->cancelled = true;
      running_->ctx.cancel();
    }
  }

  // Runs what is still waiting, then ends the thread.
  void finish() {
    {
      // closed_ changes under the lock so that the worker cannot test it, find it false and then
      // miss the wake-up before it starts to wait.
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  // Held by shared_ptr because the worker uses a call outside the lock while cancel may reach the
  // same one through running_.
  struct Call {
    std::string key;
    std::string line;
    base::Context ctx;
    bool cancelled = false;  // guarded by mu_ once queued
  };

  void run() {
    for (;;) {
      std::shared_ptr<Call> c;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
        // An empty queue after the wait means closed_ is set. Testing the queue and not closed_ is
        // what lets calls that are still waiting run before the thread ends.
        if (queue_.empty()) return;
        c = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so cancel finds a call either in the queue or here,
        // with no gap between the two.
        running_ = c;
      }
      answer(*c);
    }
  }

  void answer(Call& c) {
    // Runs without mu_, which may take long; holding the lock here would block add and cancel, and
    // with them the reader.
    auto reply = server_.handle(c.line, c.ctx);
    {
      std::lock_guard lk(mu_);
      // From here on a cancellation no longer finds the call, so the flag read below is final.
      // When the reader runs the call itself, running_ is null and nothing is reset.
      if (running_.get() == &c) running_.reset();
      // A call cancelled while it ran may still have finished: the client has
      // been told nothing is coming.
      if (c.cancelled) return;
    }
    if (reply) out_.write(*reply);
  }

  McpServer& server_;
  LineWriter& out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Call>> queue_;  // guarded by mu_
  std::shared_ptr<Call> running_;            // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::thread worker_;                       // last: started once the rest is ready
};

}  // namespace

// Reads newline-separated messages until end of input and blocks the caller meanwhile. The writer
// is declared before the calls and so is destroyed after them, since the worker still writes
// through it while it finishes.
void McpServer::Serve(int inFd, std::ostream& out) {
  LineWriter writer(out);
  // Progress lines share the writer with the replies. The function refers to a local variable, so
  // it has to be cleared before Serve returns.
  notify_ = [&writer](const std::string& line) { writer.write(line); };
  ToolCalls calls(*this, writer);
  // Parses only to choose the route. Cancellations act at once, tool calls are queued, and the
  // rest, broken JSON included, goes to handle on the reader. That is why a ping can be answered
  // while a long call is running.
  auto take = [&](std::string_view line) {
    auto msg = base::parseJson(line);
    if (auto key = cancelledId(msg)) {
      calls.cancel(*key);
    } else if (auto id = toolCallId(msg)) {
      // The line is copied because the view points into buf, which changes after take returns.
      calls.add(*id, std::string(line));
    } else if (auto r = handle(line)) {
      writer.write(*r);
    }
  };
  std::string buf;
  std::vector<char> chunk(kMcpReadBuffer);
  for (;;) {
    ssize_t n = ::read(inFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error other than an interrupted call ends the session just like end of input.
    if (n == 0 || n < 0) break;
    // Older bytes are known to hold no newline, so the search starts at the new ones. With "ab"
    // left over and "c\nd" read, from is 2, the newline is found at 3, "abc\n" is taken, and the
    // erase below leaves "d" for the next round.
    size_t from = buf.size();
    buf.append(chunk.data(), static_cast<size_t>(n));
    // Lines longer than the buffer simply keep growing buf until their newline.
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
      take(std::string_view(buf).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    buf.erase(0, start);
  }
  // Input may end without a final newline; that last message is still served.
  if (!buf.empty()) take(buf);
  // Must come before notify_ is cleared: the worker may still be sending progress, and it reads
  // notify_ without a lock.
  calls.finish();
  notify_ = nullptr;
}

// Answers one message and returns the reply without its newline, or nothing for a notification. It
// runs on the reader and on the tool thread, possibly at the same time, so it should not change
// members without a lock.
std::optional<std::string> McpServer::handle(std::string_view line, const base::Context& ctx) {
  auto msg = base::parseJson(line);
  auto isMessage = [&] {
    if (!msg || !msg->is_object()) return false;
    // A missing or null field passes here. A message without a method is then refused further down
    // as "method not found: " with an empty name, and its id is kept.
    for (const char* key : {"jsonrpc", "method"}) {
      auto it = msg->find(key);
      if (it != msg->end() && !it->is_string() && !it->is_null()) return false;
    }
    return true;
  };
  // The reply carries a null id here, even if the object had one.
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
    // The client's version is echoed back as it came; the server's own is used only when none was
    // given as text.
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
    // Only a name of the wrong type is a protocol error. A missing one is read as an empty string
    // and comes back from callTool as an unknown tool, inside a normal result.
    if (name != params.end() && !name->is_string())
      return errorReply(id, kInvalidParams, "params: name must be a string");
    auto args = params.find("arguments");
    if (args != params.end() && !args->is_object() && !args->is_null())
      return errorReply(id, kInvalidParams, "params: arguments must be an object");
    // Absent and null arguments both become an empty object, so the tools can look up keys without
    // testing for it.
    Json arguments = args != params.end() && args->is_object() ? *args : Json::object();
    result = callTool(ctx, text(params, "name"), arguments, progressTokenOf(params)).ToJson();
  } else {
    return errorReply(id, kMethodNotFound, "method not found: " + method);
  }
  OrderedJson r = reply(id);
  r["result"] = std::move(result);
  return dump(r);
}

// A local tool gets no context, so a cancellation does not interrupt it; only its reply is dropped
// by answer.
ToolResult McpServer::callLocal(const McpTool& tool, const Json& args) {
  auto data = tool.local(home, args);
  if (!data.ok()) return ToolResult::text(data.error().message(), true);
  return ToolResult::text(dump(*data));
}

daemon::Request McpServer::daemonRequest(const McpTool& tool, const Json& args) const {
  daemon::Request req;
  req.cmd = tool.verb;
  req.device = text(args, "device");
  // The device argument comes first and TAPLINE_DEVICE second. With neither, the field stays
  // empty.
  if (req.device.empty())
    if (const char* env = std::getenv("TAPLINE_DEVICE")) req.device = env;
  // Coordinates the model sends are pixels of the screenshot it was given, so
  // every phone action names that screenshot's size for the daemon to convert.
  req.max_size = tool.sized ? maxSize : 0;
  if (tool.fill) tool.fill(req, args);
  return req;
}

// The returned function holds copies of the context and the token, but only a pointer to the
// server, which therefore has to outlive it.
daemon::ProgressFn McpServer::progressNotifier(const base::Context& ctx,
                                               const OrderedJson& token) const {
  return [this, ctx, token](const daemon::Progress& p) {
    // A cancelled call says nothing more, progress included.
    if (ctx.err() || !notify_) return;
    // With 40 done of 120 the message reads "typed 40 of 120 characters".
    OrderedJson params{{"progressToken", token},
                       {"progress", p.done},
                       {"total", p.total},
                       {"message", "typed " + std::to_string(p.done) + " of " +
                                       std::to_string(p.total) + " characters"}};
    notify_(dump(
        OrderedJson{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}}));
  };
}

// Failure can come at three stages: the call itself, decoding the reply, or a status other than
// "ok". Each ends as an error result, so data is shaped only after all three have passed.
ToolResult McpServer::callDaemon(const base::Context& ctx, const McpTool& tool, const Json& args,
                                 const std::optional<OrderedJson>& progressToken) {
  // Left empty when the client sent no token; the call function set up in runMcp tests for that
  // and then calls without progress.
  daemon::ProgressFn onProgress;
  if (progressToken) onProgress = progressNotifier(ctx, *progressToken);
  auto raw = call(ctx, daemonRequest(tool, args), onProgress);
  if (!raw.ok()) return ToolResult::text(raw.error().message(), true);
  auto resp = daemon::Response::Decode(*raw);
  if (!resp.ok()) return ToolResult::text("bad response from the daemon", true);
  if (resp->status != "ok") return ToolResult::text(resp->error, true);
  // A shape function decides the content alone. Without one the data goes out as JSON text, or as
  // an empty text when there is none.
  if (tool.shape) return tool.shape(resp->data ? *resp->data : OrderedJson());
  return ToolResult::text(resp->data ? dump(*resp->data) : "");
}

ToolResult McpServer::callTool(const std::string& name, const Json& args) {
  return callTool(base::Context::background(), name, args);
}

ToolResult McpServer::callTool(const base::Context& ctx, const std::string& name,
                               const Json& args) {
  return callTool(ctx, name, args, std::nullopt);
}

ToolResult McpServer::callTool(const base::Context& ctx, const std::string& name, const Json& args,
                               const std::optional<OrderedJson>& progressToken) {
  const McpTool* tool = findMcpTool(name);
  if (!tool) return ToolResult::text("unknown tool " + name, true);
  // Local tools drop the context and the progress token here; only daemon tools can be stopped
  // midway or report progress.
  return tool->local ? callLocal(*tool, args) : callDaemon(ctx, *tool, args, progressToken);
}

}  // namespace tapline::app
