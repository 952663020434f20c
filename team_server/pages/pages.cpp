/*
 * Builds the HTML pages as strings, from plain records handed in by the caller. Small helpers in
 * the unnamed namespace turn one value into one escaped fragment, the page functions join those
 * fragments with fixed markup, and layout wraps the result in the document shell. Escaping happens
 * where a text is placed, so a finished fragment must not be escaped again. Nothing is stored
 * between calls, and the order of rows is the order in the given view.
 */
#include "team_server/pages/pages.h"

#include "common/utf8.h"
#include "team_server/cli/time_text.h"

namespace velto::teamserver {
namespace {

// Goes unescaped into the style element of each page. The class names err, ok, muted and inline
// are used by the markup below, so renaming one here means renaming it there.
constexpr const char* kStyle =
    "body{font:15px/1.45 system-ui,sans-serif;margin:2rem auto;max-width:60rem;padding:0 1rem;color:#222}"
    "h1{font-size:1.4rem}h2{font-size:1.1rem;margin-top:2rem}"
    "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border-bottom:1px solid #ddd;"
    "padding:.3rem .4rem;text-align:left;vertical-align:top}th{background:#f4f4f4}"
    "input,textarea,select{font:inherit;padding:.3rem;margin:.2rem 0;width:100%;box-sizing:border-box}"
    "button{font:inherit;padding:.35rem .9rem;cursor:pointer}form.inline{display:inline}"
    "form.inline button{padding:.1rem .5rem}.err{color:#a00}.ok{color:#070}.muted{color:#777}"
    "pre{white-space:pre-wrap;word-break:break-word;background:#f7f7f7;padding:.4rem;max-height:20rem;"
    "overflow:auto}label{display:block;margin-top:.6rem}";

// The title is escaped here but the body is inserted as it is, so callers pass a plain title and a
// body whose texts they have already escaped.
std::string layout(const std::string& title, const std::string& body) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
           html_escape(title) + "</title><style>" + kStyle + "</style></head><body>" + body + "</body></html>";
}

// An empty text gives no paragraph at all, which lets pages add their notice and error without
// testing them first. The class is placed unescaped and must be a literal.
std::string notice_html(const std::string& text, const char* cls) {
    if (text.empty()) return {};
    return std::string("<p class=\"") + cls + "\">" + html_escape(text) + "</p>";
}

// Only the value is escaped, quotes included, so it cannot end the attribute early. The name must
// be a literal from the code.
std::string hidden(const char* name, const std::string& value) {
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_escape(value) + "\">";
}

// The limit counts bytes, not characters, and the ellipsis comes on top of it. A text of exactly
// max bytes is returned whole. Shorten first and escape afterwards: cutting escaped text could
// split an entity such as &amp; in two.
std::string short_text(const std::string& text, std::size_t max) {
    if (text.size() <= max) return text;
    return cut_bytes(text, max) + "…";
}

// Anything but a JSON object counts as no outcome yet, and an object without "ok" shows as failed.
// Title and summary are plain text here and are escaped on the way out.
std::string outcome_html(const Json& outcome) {
    if (!outcome.is_object()) return "<span class=\"muted\">none yet</span>";
    const bool ok = outcome.value("ok", false);
    // Both choices begin by finishing the class attribute, so the colour and the word are picked
    // together: ok with "done", err with "failed".
    return std::string("<span class=\"") + (ok ? "ok\">done" : "err\">failed") + "</span> " +
           html_escape(text_or(outcome, "title")) + "<br><span class=\"muted\">" +
           html_escape(short_text(text_or(outcome, "summary"), 300)) + "</span>";
}

// Each part is added only when its field is there with the expected type, because the report comes
// from the machine and may lack any of them. A report with none of them ends as "nothing
// reported".
std::string situation_html(const MachineInfo& m) {
    const Json& s = m.situation;
    std::string out;
    if (auto it = s.find("idle_sec"); it != s.end() && it->is_number())
        out += "idle " + std::to_string(it->get<std::uint64_t>()) + " s<br>";
    if (auto it = s.find("manifest_size"); it != s.end() && it->is_number())
        out += std::to_string(it->get<std::uint64_t>()) + " files in the workspace<br>";
    // The emptiness test has to come before the look at element 0. Only that first entry is shown,
    // cut to 120 bytes.
    if (auto it = s.find("git_log"); it != s.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
        out += "last commit: " + html_escape(short_text((*it)[0].get<std::string>(), 120)) + "<br>";
    // Takes the last entry of the list, where the commit line above takes the first.
    if (auto it = s.find("founder_words"); it != s.end() && it->is_array() && !it->empty())
        out += "said: “" + html_escape(short_text(text_or(it->back(), "text"), 200)) + "”<br>";
    // Lists names and sizes only, never the contents. A size is the text's length in bytes, and an
    // entry that is not a string counts as 0 bytes; get_ref reads the length without copying the
    // text.
    if (m.files.is_object() && !m.files.empty()) {
        out += "files sent:";
        for (const auto& [path, text] : m.files.items())
            out += " " + html_escape(path) + " (" +
                   std::to_string(text.is_string() ? text.get_ref<const std::string&>().size() : 0) + " bytes)";
        out += "<br>";
    }
    return out.empty() ? "<span class=\"muted\">nothing reported</span>" : out;
}

// Returns finished HTML, so callers insert it without escaping. The id is always shown, which
// tells apart machines that share a name or have none.
std::string machine_label(const std::string& name, std::int64_t id) {
    return html_escape(name.empty() ? std::string("(unnamed)") : name) + " <span class=\"muted\">#" +
           std::to_string(id) + "</span>";
}

}  // namespace

// Covers both text between tags and quoted attribute values, which is why the two kinds of quote
// are replaced as well. For example, a<"b" becomes a&lt;&quot;b&quot;. The result can be longer
// than the reserved size, which is only a starting guess.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough: in UTF-8 the bytes of a multi-byte character are all above the
    // ASCII range, so none can be mistaken for one of the five replaced characters.
    for (char c : lossy_utf8(text)) {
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

std::string home_page() {
    return layout("VELTO team server",
                  "<h1>VELTO team server</h1><p>This server hands out work to the VELTO app and keeps its "
                  "activity.</p><ul><li><a href=\"/account\">Your account</a></li>"
                  "<li><a href=\"/admin\">Operators</a></li></ul>");
}

// The title is handed to layout unescaped because layout escapes it itself; the heading is a
// separate use and needs its own escaping.
std::string message_page(const std::string& title, const std::string& message) {
    return layout(title, "<h1>" + html_escape(title) + "</h1><p>" + html_escape(message) + "</p>");
}

// Only an open link gets the form; the other states return a message page and ignore the error and
// e-mail. The browser code travels in the hidden field "c", so the confirming post can name the
// same link.
std::string link_page(const std::string& browser_code, const LinkView& view, const std::string& error,
                      const std::string& email) {
    switch (view.state) {
        case LinkState::Unknown:
            return message_page("Link not valid", "This link is not valid. Click Connect in VELTO to get a new one.");
        case LinkState::Expired:
            return message_page("Link expired", "This link has expired. Click Connect in VELTO to get a new one.");
        case LinkState::Used:
            return message_page("Link already used",
                                "This link was already used. Click Connect in VELTO to get a new one.");
        case LinkState::Open: break;
    }
    // The error and the typed e-mail are put back into the form, so a caller can show it again
    // after a refused attempt without the user retyping the address. On a first visit both are
    // empty and leave no trace but an empty field.
    std::string body = "<h1>Connect VELTO to your account</h1><p>Sign in to link the machine <b>" +
                       html_escape(view.machine.empty() ? std::string("(unnamed)") : view.machine) +
                       "</b> to your account.</p>" + notice_html(error, "err") +
                       "<form method=\"post\" action=\"/link/confirm\">" + hidden("c", browser_code) +
                       "<label>Your e-mail<input type=\"email\" name=\"email\" required autocomplete=\"email\" "
                       "value=\"" +
                       html_escape(email) +
                       "\"></label>"
                       "<label>Your brand <span class=\"muted\">(only when your account has none yet)</span>"
                       "<input type=\"text\" name=\"brand\" maxlength=\"60\"></label>"
                       "<p><button type=\"submit\">Confirm</button></p></form>";
    return layout("Connect VELTO", body);
}

std::string account_page(const std::optional<AccountInfo>& account, const std::string& csrf,
                         const std::string& notice) {
    // Without an account there is nothing to act on, so this page carries no form, and neither
    // csrf nor notice is used. The code below may dereference account freely.
    if (!account)
        return layout("Your account",
                      "<h1>Your account</h1><p>This browser is not signed in. In VELTO, click <b>Connect</b> or "
                      "<b>Set your brand</b>: the page it opens signs you in and brings you back here.</p>");
    std::string body = "<h1>Your account</h1>" + notice_html(notice, "ok") + "<p>Signed in as <b>" +
                       html_escape(account->email) + "</b>.</p>";
    // The naming form appears only while the brand is empty; a named brand is shown as text. Both
    // this form and the sign-out form carry the csrf value.
    if (account->brand.empty()) {
        body +=
            "<h2>Name your brand</h2><p>VELTO starts working for you once your brand has a name.</p>"
            "<form method=\"post\" action=\"/account/brand\">" +
            hidden("csrf", csrf) +
            "<label>Brand<input type=\"text\" name=\"brand\" maxlength=\"60\" required></label>"
            "<p><button type=\"submit\">Save</button></p></form>";
    } else {
        body += "<p>Your brand: <b>" + html_escape(account->brand) + "</b>. Ask your team's operator to change it.</p>";
    }
    body += "<form method=\"post\" action=\"/account/signout\">" + hidden("csrf", csrf) +
            "<p><button type=\"submit\">Sign out</button></p></form>";
    return layout("Your account", body);
}

std::string admin_login_page(bool admin_token_set, const std::string& error) {
    std::string body = "<h1>Operators</h1>" + notice_html(error, "err");
    // The hint is added above the form, which is shown in either case. Its folder placeholder is
    // written with entities because this literal goes into the page unescaped.
    if (!admin_token_set)
        body +=
            "<p>No admin token is set. Make one on the server with "
            "<code>velto-server admin-token --data &lt;folder&gt;</code>.</p>";
    body +=
        "<form method=\"post\" action=\"/admin/login\"><label>Admin token"
        "<input type=\"password\" name=\"token\" required autocomplete=\"current-password\"></label>"
        "<p><button type=\"submit\">Sign in</button></p></form>";
    return layout("Operators", body);
}

namespace {
// The lease of a task out with its machine, or how often one came back to the queue.
std::string lease_note(const TaskInfo& t) {
    // The lease time is optional and is tested before it is read; a delivered task without one
    // gets no note.
    if (t.status == "delivered" && t.lease_until)
        return "<br><span class=\"muted\">leased until " + html_escape(utc_time(*t.lease_until)) + "</span>";
    // A task never handed out has a count of 0 and gets no note. A count of 1 reads "back after 1
    // lease ran out", 2 reads "back after 2 leases ran out".
    if (t.status == "queued" && t.handed_out > 0)
        return "<br><span class=\"muted\">back after " + std::to_string(t.handed_out) +
               (t.handed_out == 1 ? " lease" : " leases") + " ran out</span>";
    return {};
}
}  // namespace

// Draws one view from top to bottom: notices, machines, the form for a new task, tasks, activity.
// It shows the lists as given, without filtering or sorting, so the caller decides what they hold.
std::string admin_page(const AdminView& view) {
    // This is the whole hidden input, already escaped, not the bare value. It is inserted as it
    // stands into each form on this page, and a new form that posts needs it too.
    const std::string csrf = hidden("csrf", view.csrf);
    std::string body = "<h1>VELTO team server</h1><form class=\"inline\" method=\"post\" action=\"/admin/logout\">" +
                       csrf + "<button type=\"submit\">Sign out</button></form>" + notice_html(view.notice, "ok") +
                       notice_html(view.error, "err");

    body +=
        "<h2>Machines</h2><table><tr><th>Machine</th><th>Token</th><th>Last seen</th><th>App</th>"
        "<th>Situation</th><th>Last outcome</th><th>Queued</th><th></th></tr>";
    // The paused flag picks the form's address, its button and the bold mark together, so the
    // button offers the opposite of the present state. A paused machine posts to /admin/resume.
    for (const auto& m : view.machines) {
        const std::string id = std::to_string(m.id);
        body += "<tr><td><a href=\"/admin?machine=" + id + "\">" + machine_label(m.name, m.id) + "</a></td><td>" +
                html_escape(m.token_label) + "</td><td>" + html_escape(utc_time(m.last_seen)) + "</td><td>" +
                html_escape(m.version) + " " + html_escape(m.mode) + "</td><td>" + situation_html(m) + "</td><td>" +
                outcome_html(m.outcome) + "</td><td>" + std::to_string(m.queued) + "</td><td>" +
                "<form class=\"inline\" method=\"post\" action=\"/admin/" + (m.paused ? "resume" : "pause") + "\">" +
                csrf + hidden("machine_id", id) + "<button type=\"submit\">" + (m.paused ? "Resume" : "Pause") +
                "</button></form>" + (m.paused ? " <b>paused</b>" : "") + "</td></tr>";
    }
    // The colspan of 8 matches the eight headings above; adding a column means changing both, and
    // the same holds for the tables below.
    if (view.machines.empty())
        body += "<tr><td colspan=\"8\" class=\"muted\">No machine has asked for work yet.</td></tr>";
    body += "</table>";

    body += "<h2>Queue a task</h2>";
    if (view.machines.empty()) {
        body += "<p class=\"muted\">Tasks are queued for machines that have asked for work.</p>";
    } else {
        body += "<form method=\"post\" action=\"/admin/task\">" + csrf + "<label>Machine<select name=\"machine_id\">";
        for (const auto& m : view.machines) {
            // The machine whose activity is being viewed is preselected. When none is chosen, or
            // it is not in the list, no option is marked and the browser falls back to its own
            // default.
            const bool selected = view.activity_machine && *view.activity_machine == m.id;
            body += "<option value=\"" + std::to_string(m.id) + "\"" + (selected ? " selected" : "") + ">" +
                    html_escape(m.name.empty() ? std::string("(unnamed)") : m.name) + " #" + std::to_string(m.id) +
                    "</option>";
        }
        body +=
            "</select></label><label>Channel<input type=\"text\" name=\"channel\" value=\"background\" "
            "required maxlength=\"200\"></label><label>Title<input type=\"text\" name=\"title\" "
            "maxlength=\"200\"></label><label>Prompt<textarea name=\"prompt\" rows=\"5\" required>"
            "</textarea></label><label>Files to read first <span class=\"muted\">(optional, up to 5 "
            "workspace paths separated by commas)</span><input type=\"text\" name=\"files\"></label>"
            "<p><button type=\"submit\">Queue</button></p></form>";
    }

    body +=
        "<h2>Tasks</h2><table><tr><th>#</th><th>Machine</th><th>Channel</th><th>Title</th><th>Status</th>"
        "<th>Queued</th><th>Result</th><th></th></tr>";
    for (const auto& t : view.tasks) {
        body += "<tr><td>" + std::to_string(t.id) + "</td><td>" + machine_label(t.machine, t.machine_id) + "</td><td>" +
                html_escape(t.channel) + "</td><td>" + html_escape(t.title) + "<br><span class=\"muted\">" +
                html_escape(short_text(t.prompt, 200)) + "</span></td><td>" + html_escape(t.status) + lease_note(t) +
                "</td><td>" + html_escape(utc_time(t.created_at)) + "</td><td>" +
                html_escape(short_text(t.summary, 300)) + "</td><td>";
        // Cancel is offered for the queued status alone; in other states the last cell stays
        // empty.
        if (t.status == "queued")
            body += "<form class=\"inline\" method=\"post\" action=\"/admin/cancel\">" + csrf +
                    hidden("task_id", std::to_string(t.id)) + "<button type=\"submit\">Cancel</button></form>";
        body += "</td></tr>";
    }
    if (view.tasks.empty()) body += "<tr><td colspan=\"8\" class=\"muted\">No tasks.</td></tr>";
    body += "</table>";

    // The chosen machine changes only the heading and adds a link back to the full list; the
    // events themselves must already be limited by the caller.
    body += "<h2>Activity";
    if (view.activity_machine)
        body += " of machine #" + std::to_string(*view.activity_machine) + " <a href=\"/admin\">(all)</a>";
    body += "</h2><table><tr><th>Time</th><th>Machine</th><th>Kind</th><th>Summary</th></tr>";
    for (const auto& e : view.events) {
        body += "<tr><td>" + html_escape(utc_time(e.at)) + "</td><td>" + html_escape(e.machine) + "</td><td>" +
                html_escape(e.kind) + "</td><td>" + html_escape(short_text(e.summary, 400));
        if (!e.payload.empty())
            body += " <span class=\"muted\">[" + html_escape(short_text(e.payload, 100)) + "]</span>";
        // The summary line gives the full size while the box holds at most 4000 bytes plus an
        // ellipsis. Content of 10000 bytes thus reads "10000 bytes" above a shortened text.
        if (!e.content.empty())
            body += "<details><summary>" + std::to_string(e.content.size()) + " bytes</summary><pre>" +
                    html_escape(short_text(e.content, 4000)) + "</pre></details>";
        body += "</td></tr>";
    }
    if (view.events.empty()) body += "<tr><td colspan=\"4\" class=\"muted\">No activity yet.</td></tr>";
    body += "</table>";
    return layout("VELTO team server", body);
}

}  // namespace velto::teamserver
