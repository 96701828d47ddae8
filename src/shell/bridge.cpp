/*
 * Carries JSON commands from a page to native code, and answers and events back to the page. A
 * request text is parsed and checked, then goes either to the shell services or to the dispatcher,
 * and the reply returns as an object holding "ok" or "error". The page script turns that object
 * into a resolved or rejected promise. Events travel as small JavaScript statements that call the
 * script's deliver function, which runs the handlers the page registered.
 */
#include "shell/shell.hpp"

namespace zenfold::shell {
namespace {

using Json = nlohmann::json;
// Answers and event payloads keep the key order their command or sender gave them.
using OrderedJson = nlohmann::ordered_json;

std::string dump(const OrderedJson& value)
{
    // Paths need not be valid UTF-8; a page gets U+FFFD for such bytes rather than no answer at all.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

} // namespace

Bridge::Bridge(AppHandle app, const Dispatcher& table, ShellServices& services)
    : app_(std::move(app)), table_(table), services_(services)
{}

void Bridge::call(const std::string& name, const nlohmann::json& args, const std::string& window,
                  const Responder& respond) const
{
    // Service names are tested first, so a table command with the same name is not reached from
    // here.
    if (ShellServices::is_service(name)) {
        services_.call(name, args, window, respond);
        return;
    }
    table_.dispatch(name, args, CallContext{app_, window}, respond);
}

void Bridge::call_text(const std::string& request, const std::string& window,
                       const std::function<void(std::string)>& respond) const
{
    const Json parsed = Json::parse(request, nullptr, false);
    // Parsing reports bad input as a discarded value instead of throwing. The order of the tests
    // matters: "cmd" may be read from the const object only once it is known to exist.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        respond(reply_text(
            Reply{Reply::Kind::InvalidArgument, Json(R"(invalid request: expected {"cmd":NAME,"args":{...}})")}));
        return;
    }
    // Missing and null arguments both become {}; a value of another type, such as an array, is
    // passed on as it is.
    Json args = parsed.value("args", Json::object());
    if (args.is_null()) {
        args = Json::object();
    }
    // The responder is captured by value because a reply may come after this method has returned.
    call(parsed["cmd"].get<std::string>(), args, window, [respond](Reply reply) { respond(reply_text(reply)); });
}

// The value is wrapped even when it is null, giving {"ok":null}. Every other kind becomes "error",
// and the kind itself is not sent.
std::string Bridge::reply_text(const Reply& reply)
{
    if (reply.kind == Reply::Kind::Ok) {
        return dump(OrderedJson{{"ok", reply.value}});
    }
    return dump(OrderedJson{{"error", reply.value}});
}

const std::string& bridge_script()
{
    // The early return lets the script run twice in one page, where redefining the locked property
    // would throw. Each listen call wraps its handler in a new entry, so a handler registered
    // twice runs twice and each returned function removes just its own registration. Delivery
    // walks a copy of the set, so handlers may add or remove listeners meanwhile, and one that
    // throws does not stop the rest.
    static const std::string script = R"JS((() => {
  'use strict';
  if (window.__ZENFOLD__) {
    return;
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.zenfold : undefined;
  const listeners = new Map();

  function invoke(name, args) {
    if (!channel) {
      return Promise.reject('the Zenfold bridge is not available in this page');
    }
    const request = JSON.stringify({ cmd: String(name), args: args === undefined || args === null ? {} : args });
    return channel.postMessage(request).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'error')) {
        throw reply.error;
      }
      return reply.ok;
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
    }
    const entry = { handler };
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) {
        set.delete(entry);
      }
    };
  }

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) {
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry.handler(payload);
      } catch (error) {
        console.error('Error in listener for ' + name + ':', error);
      }
    }
  }

  Object.defineProperty(window, '__ZENFOLD__', {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";
    return script;
}

// The leading test makes the statement do nothing in a page without the bridge. A null payload
// gives, for example, window.__ZENFOLD__ && window.__ZENFOLD__.__deliver("shell:drag-leave",
// null);
std::string event_script(const std::string& name, const nlohmann::ordered_json& payload)
{
    return "window.__ZENFOLD__ && window.__ZENFOLD__.__deliver(" + dump(OrderedJson(name)) + ", " + dump(payload) +
           ");";
}

} // namespace zenfold::shell
