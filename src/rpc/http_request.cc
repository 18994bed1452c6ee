/*
 * Turns JSON parameters into a curl command, runs it and turns what curl printed back into a JSON
 * result. Planning comes first and starts no process: it checks the URL and method, then builds
 * the arguments, the header text for descriptor 3 and the optional body. Only a finished plan
 * leads to the curl lookup and the run, so refused parameters are reported even where curl is
 * missing. The "-w" format in the plan and the parsing of the output depend on each other and must
 * change together.
 */
#include "rpc/http_request.h"

#include <cmath>

#include "json/decimal.h"
#include "json/json_text.h"
#include "json/utf8.h"
#include "json/upper_case.h"
#include "rpc/url_rules.h"

namespace brimvale {
namespace {

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// The explicit lengths count the final NUL; a view made from the bare literal would end before it,
// and NUL would pass the checks.
constexpr std::string_view kLineBreaksAndNul{"\r\n\0", 3};
constexpr std::string_view kBadNameChars{"\r\n:\0", 4};

}  // namespace

std::vector<std::string> header_lines(const JsonValue& headers) {
  std::vector<std::string> lines;
  const JsonValue::Object* members = headers.as_object();
  if (!members) return lines;
  for (const auto& [name, value] : *members) {
    if (has_any(name, kBadNameChars) || name.starts_with('@')) continue;
    auto text = value.as_text();
    // Each line is later ended by a line feed in the pipe, so a break inside a value would start
    // another header. A bad member is dropped without an error and the rest are kept.
    if (!text || has_any(*text, kLineBreaksAndNul)) continue;
    std::string line = name;
    line += ": ";
    line += *text;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> header_args(const JsonValue& headers) {
  std::vector<std::string> args;
  for (std::string& line : header_lines(headers)) {
    args.push_back("-H");
    args.push_back(std::move(line));
  }
  return args;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would give a wrong table index;
    // unsigned it gives 12 and 3, hence "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_body(const JsonValue& form) {
  std::string out;
  const JsonValue::Object* members = form.as_object();
  if (!members) return out;
  bool first = true;
  for (const auto& [name, value] : *members) {
    if (!first) out += '&';
    first = false;
    out += form_encode(name);
    out += '=';
    if (auto text = value.as_text()) out += form_encode(*text);
  }
  return out;
}

std::uint64_t curl_time_limit(const JsonValue& timeoutMs) {
  auto ms = timeoutMs.number_value();
  if (!ms) return 30;
  if (std::isnan(*ms)) return 5;
  double secs = std::ceil(*ms / 1000.0);
  if (!(secs > 5)) return 5;
  // Larger values make curl refuse the option ("too large number").
  if (secs >= static_cast<double>(kCurlMaxTimeSeconds)) return kCurlMaxTimeSeconds;
  // The cast is in range only because the cap was tested first: converting 1e300 to an integer
  // would be undefined. Rounding up makes 12001 ms 13 s.
  return static_cast<std::uint64_t>(secs);
}

Result<HttpRequestPlan> plan_http_request(const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string url, required_text(params, "url"));
  // A NUL cannot reach curl, and the URL it would cut off is not the one
  // that was checked.
  if (!api_url_allowed(url) || url.find('\0') != std::string::npos) return fail("host_not_allowed");
  std::string method = upper_case_utf8(params.get("method").as_text().value_or("GET"));
  // A line break would let the method write further header lines into
  // the request; a NUL cannot be passed to curl at all.
  if (has_any(method, kLineBreaksAndNul)) return fail("bad_request");

  HttpRequestPlan plan;
  ToolCommand command;
  // "-X" keeps the chosen method even with a body, for which curl would otherwise use POST. "-w"
  // appends a line feed and the status code to the body.
  command.arguments = {"-sS", "--proto", "=https", "--max-time",
                       std::to_string(curl_time_limit(params.get("timeoutMs"))),
                       "-X", method, "-H", user_agent_header(), "-H", std::string(kAcceptJsonHeader),
                       "-w", "\n%{http_code}"};
  add_header_pipe(command, header_lines(params.get("headers")));

  const JsonValue& json = params.get("json");
  const JsonValue& form = params.get("form");
  // "json" wins over "form", and false, 0 or an empty text still count as a body; only null falls
  // through.
  if (!json.is_null()) {
    command.arguments.push_back("-H");
    command.arguments.push_back("Content-Type: application/json");
    plan.body = to_json_text(json);
  } else if (!form.is_null()) {
    command.arguments.push_back("-H");
    command.arguments.push_back("Content-Type: application/x-www-form-urlencoded");
    plan.body = form_body(form);
  }
  // Asks whether a body is set, not whether it has bytes: an empty form still sends its content
  // type and an empty body.
  if (plan.body) {
    command.arguments.push_back("--data-binary");
    command.arguments.push_back("@-");
  }
  // "[]{}" in a URL are curl's globbing syntax unless this is given.
  command.arguments.push_back("--globoff");
  command.arguments.push_back(std::move(url));
  plan.arguments = std::move(command.arguments);
  plan.fd3Input = std::move(command.fd3Input);
  return plan;
}

JsonValue http_result_from_curl(std::string_view out, std::string_view err) {
  // The body, the line feed written by "-w", then the status code; without
  // a line feed everything is the status text.
  std::string text = decode_utf8_lossy(out);
  std::string_view all = text;
  // The body may hold line feeds itself, so the last one is the separator: "a\nb\n404" gives
  // "a\nb" and 404.
  std::size_t lf = all.rfind('\n');
  std::string body(lf == std::string_view::npos ? std::string_view() : all.substr(0, lf));
  std::string_view statusText = lf == std::string_view::npos ? all : all.substr(lf + 1);
  double code = parse_decimal(trim_white_space(statusText)).value_or(0);
  // "nan" or "inf" is no status code either.
  if (!std::isfinite(code)) code = 0;
  if (code != 0) return object_from_pairs({{"status", code}, {"text", std::move(body)}});
  bool timedOut = decode_utf8_lossy(err).find("timed out") != std::string::npos;
  return object_from_pairs({{"status", 0}, {"error", timedOut ? "timeout" : "network"}});
}

RpcOutcome run_http_request(const JsonValue& params,
                            const std::function<Result<std::string>()>& findCurl) {
  BRIMVALE_ASSIGN_OR_RETURN(HttpRequestPlan plan, plan_http_request(params));
  auto curl = findCurl();
  if (!curl) return fail("curl_missing");
  ToolCommand command{{*curl, std::move(plan.arguments), StreamMode::Pipe, StreamMode::Pipe, StreamMode::Pipe},
                      std::move(plan.fd3Input)};
  // A view into plan.body, so plan has to outlive the run; only its other members were moved away.
  std::optional<std::string_view> input;
  if (plan.body) input = *plan.body;
  auto output = run_to_end(command, input);
  if (!output) return fail(output.error().kind == ErrorKind::StartFailed ? "curl_missing" : "network");
  return http_result_from_curl(output->out, output->err);
}

RpcOutcome http_request_method(RpcContext& ctx, const JsonValue& params) {
  (void)ctx;
  return run_http_request(params, [] { return find_curl(); });
}

MethodRows http_method_rows() {
  return {
      {"http.request", http_request_method},
  };
}

}  // namespace brimvale
