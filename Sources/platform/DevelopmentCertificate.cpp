/*
 * Adds one exception to TLS checking for a single message: the handler runs when the peer's
 * certificate was not accepted by the normal checks, and its answer decides whether the connection
 * goes on.
 */
#include "platform/DevelopmentCertificate.h"

namespace pellomar {

void trustDevelopmentCertificate(SoupMessage* message, const DeploymentConfig& config)
{
    if (config.devCertificatePath.empty())
        return;
    // An unreadable certificate file connects no handler, so the normal checks stand alone.
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(config.devCertificatePath.c_str(), nullptr);
    if (!certificate)
        return;
    g_object_set_data_full(G_OBJECT(message), "pellomar-trusted-host", g_strdup(config.appHost.c_str()), g_free);
    g_signal_connect_data(
        message, "accept-certificate",
        G_CALLBACK(+[](SoupMessage* message, GTlsCertificate* peer, GTlsCertificateFlags, gpointer trusted) -> gboolean {
            auto* host = static_cast<const char*>(g_object_get_data(G_OBJECT(message), "pellomar-trusted-host"));
            const char* requested = g_uri_get_host(soup_message_get_uri(message));
            // The host is compared without regard to case, and it is the message's current URI
            // that counts, so another host gets FALSE.
            return host && requested && g_ascii_strcasecmp(host, requested) == 0 &&
                   g_tls_certificate_is_same(peer, static_cast<GTlsCertificate*>(trusted));
        }),
        certificate, [](gpointer certificate, GClosure*) { g_object_unref(certificate); }, GConnectFlags(0));
}

} // namespace pellomar
