#pragma once

namespace pellomar {

class StandIn;

// The pages that exercise the window's decisions: /window/links (window-links.html) and what it links to:
// /window/target, an attachment, an inline PDF, a redirect to another host (?to=URL), a page that never
// answers, and the sign-in completion page /login/google/complete; and a project's page, /projects/<id>.
class WindowRoutes {
public:
    explicit WindowRoutes(StandIn& standIn);

    static constexpr const char* attachmentName = "report.txt";
    static constexpr const char* attachmentBody = "attachment body\n";
};

} // namespace pellomar
