/*
 * Registers the small pages and replies that put a browser window through different cases, from
 * plain links to a request that gets no answer. Most routes are ordinary StandIn handlers; the
 * unanswered one goes straight to the libsoup server, because a Handler has to return a reply. The
 * helpers build the PDF bytes and turn encoded request text into HTML text. No handler captures
 * anything, so the WindowRoutes object need not outlive its constructor.
 */
#include "WindowRoutes.h"

#include "StandIn.h"

#include <libsoup/soup.h>

#include <string>

namespace pellomar {
namespace {

// The smallest PDF that a viewer shows: one empty page.
std::string onePagePdf()
{
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        // The offset is taken before the object is appended, as the xref table needs its first
        // byte. The header is 9 bytes, so object 1 starts at 9; it takes 8 + 33 + 8 = 49 bytes, so
        // object 2 starts at 58.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const auto xref = pdf.size();
    // The 4 counts the free entry 0 plus the three objects. Adding an object means changing it
    // here and in the trailer's /Size.
    pdf += "xref\n0 4\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        char line[32];
        // Each xref entry must be exactly 20 bytes, which is why a space stands before the
        // newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Text of a path segment or query value as HTML text: its %XX escapes undone, markup escaped.
std::string htmlText(const std::string& encoded)
{
    // Unescaping has to come first: %3Cb%3E becomes <b> and then &lt;b&gt;. A malformed escape
    // yields null, and the encoded text is shown instead.
    g_autofree char* plain = g_uri_unescape_string(encoded.c_str(), nullptr);
    g_autofree char* escaped = g_markup_escape_text(plain ? plain : encoded.c_str(), -1);
    return escaped;
}

// The value of `name` in a query string, still encoded; empty when absent.
std::string queryValue(const std::string& query, std::string_view name)
{
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const auto pair = rest.substr(0, end);
        // The size test keeps the index in range, and the '=' test rejects longer names: for
        // "tab", "table=1" fails on 'l' while "tab=notes" gives "notes". The first match wins.
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

} // namespace

// Call this after standIn.start(): until then soupServer() is null, and /window/never is left out
// while the other routes are still added.
WindowRoutes::WindowRoutes(StandIn& standIn)
{
    standIn.addHandler("GET", "/window/links", [](const StandIn::Request&) {
        return StandIn::Reply::html(StandIn::readPage("window-links.html"));
    });
    standIn.addHandler("GET", "/window/target", [](const StandIn::Request& request) {
        return StandIn::Reply::html("<!doctype html><title>Target</title><p id=\"query\">" + request.query + "</p>");
    });
    standIn.addHandler("GET", "/window/attachment", [](const StandIn::Request&) {
        auto reply = StandIn::Reply::text(200, attachmentBody);
        reply.headers.emplace_back("Content-Disposition",
                                   std::string("attachment; filename=\"") + attachmentName + "\"");
        return reply;
    });
    standIn.addHandler("GET", "/window/document.pdf", [](const StandIn::Request&) {
        return StandIn::Reply{200, "application/pdf", onePagePdf(), {}};
    });
    standIn.addHandler("GET", "/window/redirect-out", [](const StandIn::Request& request) {
        // Matches "to=" only at the start of the query and takes all that follows, so
        // "to=%2Fa&b=1" leads to "/a&b=1".
        const auto to = request.query.rfind("to=", 0) == 0 ? request.query.substr(3) : std::string();
        g_autofree char* location = g_uri_unescape_string(to.c_str(), nullptr);
        return StandIn::Reply::redirect(302, location ? location : "");
    });
    // A project's page, where pellomar://projects/<id>?tab=<tab> links lead.
    standIn.addHandler("GET", "/projects/*", [](const StandIn::Request& request) {
        const std::string project = htmlText(request.captures.at(0));
        const std::string tab = htmlText(queryValue(request.query, "tab"));
        return StandIn::Reply::html("<!doctype html><title>Project " + project + " — Pellomar (stand-in)</title>"
                                    "<h1 id=\"project\">Project " + project + "</h1>"
                                    + (tab.empty() ? "" : "<p id=\"tab\">Tab: " + tab + "</p>")
                                    + "<p><a href=\"/\">Home</a></p>");
    });
    standIn.addHandler("GET", "/login/google/complete", [](const StandIn::Request&) {
        return StandIn::Reply::html("<!doctype html><title>Signed in</title><p>Signed in</p>");
    });
    // Holds the request open for as long as the server runs.
    if (auto* server = standIn.soupServer()) {
        soup_server_add_handler(
            server, "/window/never",
            [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
                // Without the pause libsoup would send a response once this callback returns.
                // Nothing here unpauses the message.
                soup_server_message_pause(message);
            },
            nullptr, nullptr);
    }
}

} // namespace pellomar
