/*
 * Turns a role into a QIcon drawn from SVG resources. icon() first makes sure the resource data is
 * registered, then builds the icon from the name path() gives, and adds a separate disabled
 * picture for one role. Nothing is cached here: a further call builds a new QIcon.
 */
#include "app/ui/Images.h"

// The resource file is compiled into this static library; reference it so it is linked.
static void initResources() {
    static const bool done = [] {
        // Q_INIT_RESOURCE must be used outside any namespace, so this function stands above
        // images.
        Q_INIT_RESOURCE(quarvel);
        return true;
    }();
    (void)done;
}

namespace images {
namespace {

QString path(Role role) {
    switch (role) {
        case Connect:
            return QStringLiteral(":/images/connect.svg");
        case Disconnect:
            return QStringLiteral(":/images/disconnect.svg");
        case BoxIn:
            return QStringLiteral(":/images/box-in.svg");
        case BoxInDisabled:
            return QStringLiteral(":/images/box-in-disabled.svg");
        case Folder32:
            return QStringLiteral(":/images/folder32.svg");
        case Exit:
            return QStringLiteral(":/images/exit.svg");
        case Help:
            return QStringLiteral(":/images/help.svg");
        case Feedback:
            return QStringLiteral(":/images/feedback.svg");
        case About:
            return QStringLiteral(":/images/about.svg");
        case Application:
            return QStringLiteral(":/images/quarvel.svg");
    }
    // Reached just for a value outside the enumerators; the empty name then gives an icon without
    // a picture.
    return {};
}

}   // namespace

QIcon icon(Role role) {
    initResources();
    QIcon result(path(role));
    if (role == BoxIn) {
        // SVG icons scale to the screen's DPI by themselves.
        for (int size : {16, 24, 32, 48})
            result.addFile(path(BoxInDisabled), QSize(size, size), QIcon::Disabled);
    }
    return result;
}

}   // namespace images
