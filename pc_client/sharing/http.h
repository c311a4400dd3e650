// The little HTTP the browser view needs: reading one request head, and
// the responses of its two routes (the viewer page and the motion-JPEG
// stream). Pure functions over bytes, no I/O: the Sender's browser tasks
// read and write, this module only says what the bytes mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sharing::http {

// A request head larger than this is refused.
constexpr size_t kMaxHead = 8 * 1024;

enum class Route { Page, Stream };

struct Request {
    bool head = false;  // HEAD: the response's head only
    Route route = Route::Page;
};

// What became of a request head: a request for one of the routes, or the
// status to answer with (400, 404, 405, 431 or 505).
struct Parsed {
    std::optional<Request> request;
    int status = 0;
};

// Where the head in `bytes` ends (just past its blank line), or nothing
// while it is incomplete. Bare LF line ends are accepted as well.
std::optional<size_t> headEnd(std::string_view bytes);

// Parses a complete head (request line and header lines); only the request
// line matters to the two routes, the header lines are checked for form.
Parsed parseRequest(std::string_view head);

// A whole response with a short text body (a status other than 200), and
// `Connection: close`.
std::string errorResponse(int status);

// The page's response; `headOnly` leaves the body out.
std::string pageResponse(std::string_view hostName, bool headOnly);

// The stream's response head; kFirstBoundary opens the first part, and
// every part then is partHead + JPEG bytes + kPartTail.
std::string streamHead();
constexpr std::string_view kFirstBoundary = "--frame\r\n";
std::string partHead(size_t jpegBytes);
// Ends a part and opens the next one at once, so a browser shows the
// picture without waiting for the next frame.
constexpr std::string_view kPartTail = "\r\n--frame\r\n";

// The viewer page itself (UTF-8 HTML, no outside files or scripts).
std::string viewerPage(std::string_view hostName);

}  // namespace sharing::http
