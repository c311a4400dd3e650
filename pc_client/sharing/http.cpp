/*
 * Turns the raw bytes of a request head into a route or an error status, and builds every response
 * the browser view sends. headEnd finds where a head stops in a buffer that is still filling;
 * parseRequest then applies its checks in a fixed order, so the status it returns belongs to the
 * first rule the head breaks. The response builders are plain string concatenation, and the page
 * and error responses carry a Content-Length and Connection: close.
 */
#include "http.h"


namespace sharing::http {

namespace {

// The characters HTTP allows in a token, which is what a method or a header name must be made of.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (c == t) return true;
    return false;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// The next line of `rest` without its line end (CRLF or LF), advancing
// `rest` past it.
std::string_view takeLine(std::string_view& rest) {
    // With no LF the whole rest is the line and rest becomes empty, so the header loop ends.
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Statuses without an entry here get the reason "Error".
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// Both kinds of quote are escaped because the host name is placed in a double-quoted alt attribute
// as well as in the title text.
std::string escapeHtml(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<size_t> headEnd(std::string_view bytes) {
    // The first empty line: "\n\n" or "\n\r\n".
    for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

Parsed parseRequest(std::string_view head) {
    // The size is tested first, so an oversized head gets 431 even when it is also malformed.
    if (head.size() > kMaxHead) return {std::nullopt, 431};
    std::string_view rest = head;
    const std::string_view line = takeLine(rest);
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return {std::nullopt, 400};
    const size_t sp2 = line.find(' ', sp1 + 1);
    // The request line must hold exactly two spaces; a third gives 400.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return {std::nullopt, 400};
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = line.substr(sp2 + 1);
    if (!isToken(method) || target.empty()) return {std::nullopt, 400};
    // Exactly "HTTP/d.d": "HTTP/2" fails on length and gets 400, while "HTTP/2.0" or "HTTP/1.2"
    // reach the next test and get 505.
    if (version.substr(0, 5) != "HTTP/" || version.size() != 8 || version[6] != '.') return {std::nullopt, 400};
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return {std::nullopt, 505};
    // Only the header names are checked; the values are never looked at.
    for (std::string_view h = takeLine(rest); !h.empty(); h = takeLine(rest)) {
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos || !isToken(h.substr(0, colon))) return {std::nullopt, 400};
    }
    // The target is tested after the headers, so a bad header line wins over a bad target.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {std::nullopt, 400};
    // A method that is a well-formed token but not GET or HEAD gets 405, not 400.
    if (method != "GET" && method != "HEAD") return {std::nullopt, 405};
    // The query is ignored, so "/?x=1" routes to the page.
    const std::string_view path = target.substr(0, target.find('?'));
    Request r;
    r.head = method == "HEAD";
    if (path == "/") {
        r.route = Route::Page;
    } else if (path == "/stream") {
        r.route = Route::Stream;
    } else {
        return {std::nullopt, 404};
    }
    return {r, 0};
}

std::string errorResponse(int status) {
    // Example: 404 gives the 14-byte body "404 Not Found\n".
    const std::string body = std::to_string(status) + " " + reason(status) + "\n";
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
    if (status == 405) r += "Allow: GET, HEAD\r\n";
    return r + "\r\n" + body;
}

std::string pageResponse(std::string_view hostName, bool headOnly) {
    const std::string page = viewerPage(hostName);
    // The page is built even for HEAD, so the Content-Length matches what GET would send.
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!headOnly) r += page;
    return r;
}

std::string streamHead() {
    // No Content-Length here: the stream ends only when the connection closes.
    return "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
           "Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
}

std::string partHead(size_t jpegBytes) {
    return "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpegBytes) + "\r\n\r\n";
}

std::string viewerPage(std::string_view hostName) {
    const std::string host = escapeHtml(hostName);
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" + host + " 的屏幕</title>\n"
           "<style>\nhtml, body { margin: 0; height: 100%; background: #111; overflow: hidden; }\n"
           "img { display: block; width: 100%; height: 100%; object-fit: contain; cursor: pointer; }\n"
           "</style>\n</head>\n<body>\n"
           "<img id=\"screen\" src=\"/stream\" alt=\"" + host + " 的屏幕画面\" title=\"点按切换全屏\">\n"
           "<script>\n"
           "document.getElementById('screen').addEventListener('click', function () {\n"
           "  var d = document, e = d.documentElement;\n"
           "  if (d.fullscreenElement || d.webkitFullscreenElement) {\n"
           "    (d.exitFullscreen || d.webkitExitFullscreen).call(d);\n"
           "  } else if (e.requestFullscreen) { e.requestFullscreen(); }\n"
           "  else if (e.webkitRequestFullscreen) { e.webkitRequestFullscreen(); }\n"
           "});\n"
           "</script>\n</body>\n</html>\n";
}

}  // namespace sharing::http
