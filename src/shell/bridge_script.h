#pragma once

#include <string_view>

namespace shell {

// Name of the WebKit script message handler the window host registers.
inline constexpr std::string_view kBridgeHandlerName = "tovraBridge";

// The user script the window host injects at document start: it defines
// window.__tovraBridge = { call(method, args): Promise, emit(name, data): void } on top of the
// message handler. Replies are {"result": v} or {"error": text}; an error rejects the promise
// with an Error carrying the text, as the browser transport does.
std::string_view BridgeUserScript();

}  // namespace shell
