#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace Ui {
class Mainform;
}
class TTestform;

// The main window: opens test windows and owns them. Closing it ends the program.
class TMainform : public QWidget
{
    Q_OBJECT

public:
    explicit TMainform(QWidget *aParent = nullptr);
    ~TMainform() override;

protected:
    void showEvent(QShowEvent *aEvent) override;
    bool eventFilter(QObject *aWatched, QEvent *aEvent) override;
    void closeEvent(QCloseEvent *aEvent) override;
    void resizeEvent(QResizeEvent *aEvent) override;

private slots:
    void Button1Click();

private:
    void FormShow(QObject *Sender);
    void DoOnScreen();
    void DoShowFirstWhenPlaced();
    void DoShowTestform();
    void DoPlaceAndShow(TTestform *aForm);
    void DoShowLibrary();

    std::unique_ptr<Ui::Mainform> ui;
    int FButton1Right = 0; // Button1 keeps this distance from the right edge
    int FOpened = 0;       // test windows opened so far, for the cascade
    // The first test window is built while this window reaches the screen and
    // shown once it is there, framed and placed: only then is the place
    // beside it known.
    bool FShowing = false;      // shown; the first test window not yet shown
    bool FOnScreen = false;     // exposed, or given up waiting for that
    QPointer<TTestform> FFirst; // built by FormShow, waiting for the screen
    bool FFirstBuilt = false;   // FormShow has run
};

// The program's main window, set when the program creates it.
extern TMainform *Mainform;
