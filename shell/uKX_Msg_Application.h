#pragma once

#include <QApplication>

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
