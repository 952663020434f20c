/*
 * Turns the link answers into JSON and back. A linked status writes only the account members, and
 * an unlinked one only those that explain the wait or the failure.
 */
#include "team_wire/link_answer.h"

namespace velto::team_wire {

using namespace link_answer;

Json to_json(const LinkStart& start) {
    return {{kCode, start.code}, {kUrl, start.url}, {kExpiresIn, start.expires_in}};
}

Json to_json(const LinkStatus& status) {
    if (status.linked) return {{kLinked, true}, {kEmail, status.email}, {kBrand, status.brand}};
    Json out = {{kLinked, false}};
    if (status.expires_in) out[kExpiresIn] = *status.expires_in;
    if (!status.error.empty()) out[kError] = status.error;
    return out;
}

// The lifetime is not read back: expires_in is 0 here even when the answer carries one.
LinkStart read_link_start(const Json& answer) { return LinkStart{text_or(answer, kCode), text_or(answer, kUrl), 0}; }

LinkStatus read_link_status(const Json& answer) {
    LinkStatus status;
    const Json* linked = member(answer, kLinked);
    status.linked = linked && linked->is_boolean() && linked->get<bool>();
    status.email = text_or(answer, kEmail);
    status.brand = text_or(answer, kBrand);
    status.error = text_or(answer, kError);
    return status;
}

}  // namespace velto::team_wire
