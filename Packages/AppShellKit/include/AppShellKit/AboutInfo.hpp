#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace appshell {

// Everything the About panel shows; the kit adds nothing of its own, so the
// application names its components and the libraries it links.
struct AboutInfo {
    // One status row; `name` is also its identity.
    struct Component {
        QString name;
        QString detail;
        QString version;
        bool ok = false;

        bool operator==(const Component&) const = default;
    };

    // One credit line; `name` is also its identity.
    struct Credit {
        QString name;
        QString url;
        QString description;
        QString license;

        bool operator==(const Credit&) const = default;
    };

    QString appName;
    QString description;
    std::vector<Component> components;
    std::vector<Credit> credits;
    std::optional<QString> frameworksNote;

    bool operator==(const AboutInfo&) const = default;
};

} // namespace appshell
