/*
 * Posts dictated text to a receiver on another machine and checks whether that receiver answers.
 * send_remote uses the configured URL as it stands, while test_connection takes it apart with
 * split_url and asks for /health on the same scheme and authority. Both add the key through
 * key_header, go through the one client_ and turn standard exceptions into a result, so callers
 * need only look at the returned value.
 */
#include "ombrel/dictation/remote.h"

#include "ombrel/base/http.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"

namespace ombrel::remote {
namespace {

http::Headers key_header(const std::string& api_key) {
    http::Headers headers;
    if (!api_key.empty()) {
        headers.push_back({"X-API-Key", api_key});
    }
    return headers;
}

struct UrlParts {
    std::string scheme;
    std::string netloc;  // [userinfo@]host[:port]
    std::string host;    // lower case, no port, no brackets
};

UrlParts split_url(const std::string& url) {
    UrlParts parts;
    std::size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) {
        throw http::InvalidUrl("Invalid URL: no scheme supplied");
    }
    parts.scheme = url.substr(0, sep);
    std::size_t start = sep + 3;
    std::size_t end = url.find_first_of("/?#", start);
    parts.netloc = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string host =
        parts.netloc.substr(parts.netloc.rfind('@') == std::string::npos ? 0 : parts.netloc.rfind('@') + 1);
    // An IPv6 address has colons of its own, so the brackets mark its end and not the first colon:
    // "[::1]:8443" gives "::1".
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (std::size_t colon = host.find(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        throw http::InvalidUrl("Invalid URL: no host supplied");
    }
    parts.host = text::lower_ascii(host);
    return parts;
}

}  // namespace

bool Receiver::send_remote(const std::string& text, const std::string& url, const std::string& api_key) {
    // The exchange comes last in the condition, so an empty or https URL leaves the flag unset. It
    // returns the old value, so of several threads arriving together just one logs the warning.
    if (!url.empty() && !text::starts_with(url, "https://") && !warned_plain_http_.exchange(true)) {
        log::warning("Remote URL is not HTTPS — text sent in plaintext over the network");
    }
    // Building the request is inside the try as well, so an exception there also ends in false.
    try {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = http::with_json_content_type(key_header(api_key));
        request.body = Json{{"text", text}}.dump();
        request.connect_timeout_s = TIMEOUT_S;
        request.read_timeout_s = TIMEOUT_S;
        http::Response response = client_.send(request);
        if (response.status == 200) {
            log::info("Text sent to remote receiver");
            return true;
        }
        log::warning("Remote receiver returned {}", response.status);
    } catch (const std::exception& e) {
        log::warning("Remote receiver unreachable ({})", e.what());
    }
    return false;
}

std::pair<bool, std::string> Receiver::test_connection(const std::string& base_url, const std::string& api_key) {
    try {
        UrlParts parts = split_url(base_url);
        http::Request request;
        // Uses netloc and not host, since the port and any user part must survive; the path and
        // query of the configured URL are dropped.
        request.url = parts.scheme + "://" + parts.netloc + "/health";
        request.headers = key_header(api_key);
        request.connect_timeout_s = TIMEOUT_S;
        request.read_timeout_s = TIMEOUT_S;
        http::Response response = client_.send(request);
        if (response.status == 200) {
            return {true, "Connected to " + parts.host};
        }
        return {false, "Receiver returned HTTP " + std::to_string(response.status)};
    } catch (const http::ConnectError&) {
        return {false, "Could not reach receiver — check IP and that the receiver is running"};
    } catch (const http::ReadTimeout&) {
        return {false, "Connection timed out"};
    } catch (const std::exception& e) {
        // Handlers are tried in order, so this general one has to stand after the two with their
        // own messages.
        return {false, std::string("Connection test failed: ") + e.what()};
    }
}

}  // namespace ombrel::remote
