#pragma once

#include <QApplication>

#include <memory>

class QTemporaryDir;

// Qt looks for the user's runtime folder (XDG_RUNTIME_DIR) as it starts. Where
// that is not set or not fit for use (started by sudo, over ssh, in CI), Qt
// warns and leaves $TMPDIR/runtime-<user> behind. Then the program gives Qt
// a private folder of its own while it runs. Made before the application
// object, removed at the latest when it goes.
class TRuntimeDir
{
public:
    TRuntimeDir();
    ~TRuntimeDir();
    // Removes the folder now: once the windows are gone, nothing needs it.
    void Remove();

private:
    std::unique_ptr<QTemporaryDir> FDir;
};

// The application object: names the program, and reports an exception that
// escapes an event through the default exception handler instead of ending
// the program.
class TApplication : public QApplication
{
    Q_OBJECT

public:
    TApplication(int &argc, char **argv);

    bool notify(QObject *aReceiver, QEvent *aEvent) override;
};
