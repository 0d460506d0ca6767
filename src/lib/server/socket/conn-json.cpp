#include "lib/server/socket/conn-json.hpp"

#include <charconv>
#include <cmath>

#include <boost/json/stream_parser.hpp>

#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/conn.hpp"

namespace qf::server::socket {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const std::size_t len = utf8SeqLen(s, i);
    if (len == 0) {
      // Invalid bytes become U+FFFD, one per byte.
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

Error appendDouble(std::string& out, double f) {
  if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(f)) return Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const double a = std::fabs(f);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // e-07 becomes e-7.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

}  // namespace

Error AppendJSON(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return {};
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return {};
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return {};
    case boost::json::kind::double_: return appendDouble(out, v.get_double());
    case boost::json::kind::string: appendString(out, v.get_string()); return {};
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (Error err = AppendJSON(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendString(out, kv.key());
        out += ':';
        if (Error err = AppendJSON(out, kv.value())) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

asio::awaitable<Error> SocketConn::WriteJSON(const boost::json::value& v) {
  NextWriterResult w = co_await NextWriter(TextMessage);
  if (w.err) co_return w.err;
  std::string text;
  Error encodeErr = AppendJSON(text, v);
  if (!encodeErr) {
    text += '\n';
    IoResult r = co_await w.writer->Write(asio::buffer(text));
    encodeErr = r.err;
  }
  Error closeErr = co_await w.writer->Close();
  co_return encodeErr ? encodeErr : closeErr;
}

asio::awaitable<Error> SocketConn::ReadJSON(boost::json::value& target) {
  NextReaderResult nr = co_await NextReader();
  if (nr.err) co_return nr.err;
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  boost::json::stream_parser p({}, opts);
  std::array<char, 4096> buf;
  bool seen = false;  // anything but white space
  for (;;) {
    IoResult r = co_await nr.reader->Read(asio::buffer(buf));
    std::string_view chunk(buf.data(), r.n);
    while (!chunk.empty() && !p.done()) {
      if (!seen) {
        const auto k = chunk.find_first_not_of(" \t\r\n");
        if (k == std::string_view::npos) {
          chunk = {};
          break;
        }
        seen = true;
      }
      boost::system::error_code ec;
      const std::size_t used = p.write_some(chunk.data(), chunk.size(), ec);
      if (ec) co_return Error::New(ec.message());
      chunk.remove_prefix(used);
    }
    if (p.done()) break;
    if (r.err) {
      if (r.err != ErrEOF) co_return r.err;
      if (!seen) co_return ErrUnexpectedEOF;
      boost::system::error_code ec;
      p.finish(ec);
      if (ec) co_return ec == boost::json::error::incomplete ? ErrUnexpectedEOF : Error::New(ec.message());
      break;
    }
  }
  target = p.release();
  co_return Error{};
}

}  // namespace qf::server::socket
