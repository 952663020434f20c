#include "team_client/connection_rules.h"

#include <curl/curl.h>

#include "team_client/address.h"

namespace velto {

int ConnectionRules::check_peer(void* self, char* peer_ip, char*, int, int) {
    if (peer_ip && is_loopback_ip(peer_ip)) return CURL_PREREQFUNC_OK;
    static_cast<ConnectionRules*>(self)->peer_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
}

Status ConnectionRules::apply(void* easy, const std::string& url, Carries carries) {
    peer_refused_ = false;
    const bool here = is_this_machine(url);
    const bool secret = carries == Carries::Secret;
    if (secret && !is_https_or_loopback(url)) return fail("a secret is never sent over plain http to another machine");
    CURL* h = static_cast<CURL*>(easy);
    if (here) {
        // An empty proxy overrides http_proxy and the like; "*" keeps every host off any proxy.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (secret) {
        // A proxy sees only the tunnel's CONNECT, never the request's own headers.
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    }
    if (secret && here) {
        // Plain http is allowed only here: the request goes out only on a connection whose far
        // end is this machine, however the name was resolved.
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &ConnectionRules::check_peer);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    }
    return ok_status();
}

}  // namespace velto
