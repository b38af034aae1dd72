#pragma once
// A virtual desktop for the end-to-end test: Xvfb on a free display, trayer as
// the tray host, and the X tools a person's hands stand in for (xdotool,
// ImageMagick's import). Every process it starts ends with it.
#include <QImage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>

// What a screenshot shows in the tray host's panel.
struct TrayMarks {
    int red = 0;        // pixels of exactly #FF0000 (the "red" status circle)
    int green = 0;      // pixels of exactly #008000 (the "green" status circle)
    QRect circle;       // bounding box of those pixels, in screen coordinates
};

struct XWindow {
    QString id;
    QRect geometry;
};

class Desktop {
public:
    explicit Desktop(QString artifacts_dir);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Starts Xvfb and trayer (scripts/lib/test-desktop) and waits until
    // trayer's panel is mapped; their logs go to the artifacts folder.
    bool start(QString* error);
    void stop();

    QString display() const { return _display; }
    // The surrounding environment with this display, for X tools and the agent.
    QProcessEnvironment environment() const;

    // Runs a tool to its end while the caller's event loop keeps running
    // (the in-process label server must go on serving meanwhile).
    bool run(const QString& program, const QStringList& args, QByteArray* output = nullptr,
             int timeout_ms = 15000, QString* error = nullptr);

    // "import -window root" into <artifacts>/<name>.png; a null image on failure.
    QImage screenshot(const QString& name);
    QString artifact_path(const QString& name) const;
    // The tray host's panel on the screen (found again on every call).
    QRect panel_rect();
    TrayMarks tray_marks(const QImage& shot);

    // Visible top-level windows whose class is `window_class`.
    QList<XWindow> visible_windows(const QString& window_class);
    QList<XWindow> windows_named(const QString& name_regex);
    QString focused_window();

    bool click(const QPoint& at, int button);
    bool keys(const QStringList& key_names);
    bool type(const QString& text);

private:
    QString _artifacts;
    QString _display;
    std::unique_ptr<QProcess> _launcher;   // test-desktop serve: the desktop lives while it runs

    QList<XWindow> _geometries(const QByteArray& xdotool_output);
};

// Ends a process: SIGTERM, then SIGKILL if it does not go in time.
void end_process(QProcess& process, int grace_ms = 3000);
// Makes the process end with the test even when the test itself is killed
// (a crash, a CTest timeout): no display or agent is left behind.
void end_with_parent(QProcess& process);
