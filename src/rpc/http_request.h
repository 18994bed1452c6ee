// "http.request": one HTTPS request to the product's API or the identity
// provider, made by running curl synchronously on the connection thread.
//
// Parameters: "url" (required text, must pass api_url_allowed), "method"
// (text, default "GET", upper-cased), "timeoutMs" (number or numeric text,
// default 30 s), "headers" (object of text values), "json" (any value but
// null: sent as JSON text) or else "form" (any value but null: an object's
// text members sent form-encoded). The result is {"status": code, "text":
// body} when a response arrived, else {"status": 0, "error": "timeout" or
// "network"}. Call errors: "missing_url", "host_not_allowed",
// "bad_request" (a method holding CR, LF or NUL), "curl_missing",
// "network".
//
// Headers from the panel reach curl through a pipe on its descriptor 3
// ("-H @/dev/fd/3", see tool_runner.h), never on its command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "platform/result.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"
#include "rpc/tool_runner.h"

namespace brimvale {

// The request header lines chosen from a "headers" member, in key order:
// name + ": " + value for each member whose value is a String, whose name
// holds no CR, LF, ":" or NUL and does not start with "@" (curl would read
// a file named by the rest), and whose value holds no CR, LF or NUL. Names
// and values are not trimmed. Anything but an Object gives no lines.
std::vector<std::string> header_lines(const JsonValue& headers);

// The same lines as curl arguments: "-H", line, "-H", line, ...
std::vector<std::string> header_args(const JsonValue& headers);

// Percent-encodes every byte except A-Z, a-z, 0-9, "-", "_", ".", "~",
// as "%" and two upper-case hexadecimal digits (a space is "%20").
std::string form_encode(std::string_view text);

// name=value pairs of an Object in key order, joined by "&"; a member that
// is not a String has an empty value. Anything but an Object gives "".
std::string form_body(const JsonValue& form);

// curl's --max-time in whole seconds for a "timeoutMs" parameter: 30 when
// it is not numeric; otherwise ceil(ms / 1000) but at least 5 (NaN gives
// 5), and at most the largest value curl accepts.
std::uint64_t curl_time_limit(const JsonValue& timeoutMs);
inline constexpr std::uint64_t kCurlMaxTimeSeconds = 9223372036854775;  // LONG_MAX / 1000

// The curl command (without its program path) and request body for the
// parameters: steps up to the argument list, with their errors.
struct HttpRequestPlan {
  std::vector<std::string> arguments;
  std::optional<std::string> fd3Input;  // the header lines, when any
  std::optional<std::string> body;
};
Result<HttpRequestPlan> plan_http_request(const JsonValue& params);

// The result object for curl's standard output (body, line feed, status
// code) and standard error.
JsonValue http_result_from_curl(std::string_view out, std::string_view err);

// The "http.request" handler.
RpcOutcome http_request_method(RpcContext& ctx, const JsonValue& params);

// The handler with the curl lookup given (tests stand in a missing curl).
RpcOutcome run_http_request(const JsonValue& params,
                            const std::function<Result<std::string>()>& findCurl);

// The row of "http.request".
MethodRows http_method_rows();

}  // namespace brimvale
