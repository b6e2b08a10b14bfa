#pragma once

#include <functional>

#include <QString>
#include <QWidget>

namespace tervanquil {

// The short reference of the filter-expression language: its syntax and the
// language's own reference rows, each with an example the user can click,
// which is handed to `pick`. Shown by the connection list in a popup.
class FilterHelp : public QWidget {
    Q_OBJECT
public:
    using Pick = std::function<void(const QString& example)>;

    explicit FilterHelp(Pick pick, QWidget* parent = nullptr);

    static constexpr int width = 560;
};

} // namespace tervanquil
