/*
 * Builds the user-facing strings of the prompt panel from a flow's process, destination and
 * transport. Each name taken from the flow passes through literal, which runs it through
 * literalText before it becomes a QString. The row, card and note texts share these pieces, so a
 * name reads the same everywhere.
 */
#include "TervanquilApp/Prompt/PromptTexts.hpp"

#include <QStringList>

#include "TervanquilCore/Base/LiteralText.hpp"

namespace tervanquil::PromptTexts {

namespace {

QString fromStd(const std::string& text) { return literal(text); }

} // namespace

QString literal(std::string_view text) { return QString::fromStdString(literalText(text)); }

QString title(const Flow& flow) {
    return fromStd(flow.process.displayName()) + QStringLiteral(" wants to connect to ") +
           fromStd(flow.destination.displayName());
}

QString alreadyDecided(const Flow& flow) {
    return QStringLiteral("Already decided: ") + fromStd(flow.process.displayName()) + QStringLiteral(" to ") +
           fromStd(flow.destination.displayName()) +
           QStringLiteral(" was settled before your answer reached the filter, so your answer was not used.");
}

QString rowDestination(const Destination& destination) {
    QString name = fromStd(destination.displayName());
    // No port: the arrow and the name alone, as in "→ example.org".
    if (!destination.port) return QStringLiteral("→ ") + name;
    // An IPv6 address is bracketed before its port, or the port reads as
    // part of the address.
    if (name.contains(QLatin1Char(':'))) name = QLatin1Char('[') + name + QLatin1Char(']');
    // For example, host "::1" with port 443 gives "→ [::1]:443", and "example.org" gives "→
    // example.org:443".
    return QStringLiteral("→ ") + name + QStringLiteral(":") + QString::number(*destination.port);
}

QString connectionLine(const Flow& flow, int waiting) {
    QStringList parts{fromStd(flow.transport.displayName())};
    const Destination& destination = flow.destination;
    if (destination.port) parts << QStringLiteral("port ") + QString::number(*destination.port);
    // The address is added only when a host is set as well.
    if (destination.host && destination.address) parts << fromStd(*destination.address);
    // For example, port 443 with 2 waiting gives "<transport> · port 443 · 2 more waiting"; with 0
    // waiting, the last part is left out.
    if (waiting > 0) parts << QString::number(waiting) + QStringLiteral(" more waiting");
    return parts.join(QStringLiteral(" · "));
}

QString identifier(const ProcessIdentity& process) {
    // Bundle ID first, then signing ID; with neither, the text reads "unsigned".
    if (process.bundleID) return fromStd(*process.bundleID);
    if (process.signingID) return fromStd(*process.signingID);
    return QStringLiteral("unsigned");
}

QString developer(const ProcessIdentity& process) {
    // Checked in order: isApple, then team ID, then a bare signing ID; the first that holds
    // decides.
    if (process.isApple) return QStringLiteral("Distribution package");
    if (process.teamID) return fromStd(*process.teamID);
    if (process.signingID) return QStringLiteral("Vendor package");
    return QStringLiteral("none");
}

QString rowCountdown(std::int64_t seconds) { return QString::number(seconds) + QStringLiteral(" s"); }

QString countdown(Verdict fallback, std::int64_t seconds) {
    // For example, deny with 42 gives "Denied in 42 s"; any verdict other than deny reads "Allowed
    // in".
    return (fallback == Verdict::deny ? QStringLiteral("Denied in ") : QStringLiteral("Allowed in ")) +
           rowCountdown(seconds);
}

} // namespace tervanquil::PromptTexts
