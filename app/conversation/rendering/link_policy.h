#pragma once

#include <QString>
#include <QUrl>

namespace corvelle::app {

// What a click on a link in a reply does. Replies come from models and tools, so only
// web and mail links open straight away; any other scheme (files, custom app handlers)
// is asked about first, and a link that cannot be parsed is refused.
enum class LinkAction { Open, Ask, Invalid };

LinkAction linkActionFor(const QString& target, QUrl* parsed = nullptr);

}  // namespace corvelle::app
