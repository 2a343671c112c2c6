#pragma once
// The download's user side for tests: records what the user would see, in order; boxes
// "close" at once, and pumping can run a scripted handler.

#include "download/DownloadRun.h"

#include <QString>

#include <functional>
#include <vector>

namespace testsupport {

struct Box {
    QString text;
    QString caption;
    download::BoxIcon icon;
};

class RecordingUi : public download::DownloadUi {
public:
    void setStatusText(const QString& text) override {
        status = text;
        statuses.push_back(text);
        events.push_back(QStringLiteral("status: ") + text);
    }
    void showMessageBox(const QString& text, const QString& caption, download::BoxIcon icon) override {
        boxes.push_back({text, caption, icon});
        events.push_back(QStringLiteral("box: ") + caption + QStringLiteral(": ") + text);
    }
    void pump() override {
        events.push_back(QStringLiteral("pump"));
        ++pumps;
        if (onPump)
            onPump();
    }
    void setBusy(bool on) override {
        busy.push_back(on);
        events.push_back(on ? QStringLiteral("busy on") : QStringLiteral("busy off"));
    }
    void showProgress(const download::DownloadProgress& p) override { progress.push_back(p); }
    void showClosingBox(const QString& text, const QString& caption, download::BoxIcon icon,
                        const QString& details) override {
        closingDetails = details;
        showMessageBox(text, caption, icon);
    }

    QString status;                  // the last one
    std::vector<QString> statuses;   // every one
    std::vector<Box> boxes;
    std::vector<bool> busy;
    std::vector<download::DownloadProgress> progress;
    QString closingDetails;        // the closing box's "Show Details..." part
    std::vector<QString> events;   // statuses, boxes, pumps and busy changes as they came
    int pumps = 0;
    std::function<void()> onPump;
};

}   // namespace testsupport
