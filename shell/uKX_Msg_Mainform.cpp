#include "uKX_Msg_Mainform.h"
#include "ui_uKX_Msg_Mainform.h"

#include "uKX_Msg_FormSupport.h"
#include "uKX_Msg_Placement.h"
#include "uKX_Msg_Testform.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>

TMainform *Mainform = nullptr;

namespace {

// How long FormShow waits for the window to reach the screen at most.
constexpr int ExposeWaitMs = 2000;

} // namespace

TMainform::TMainform(QWidget *aParent)
    : QWidget(aParent)
    , ui(std::make_unique<Ui::Mainform>())
{
    ui->setupUi(this);
    KX_ApplyFormFont(this);
    FButton1Right = width() - ui->Button1->geometry().right() - 1;
    // Narrower, the button anchored to the right edge would slide out on the
    // left: the least width keeps it at its stored distance from the left edge.
    setMinimumWidth(ui->Button1->x() + ui->Button1->width() + FButton1Right);
}

// The test windows are children: QWidget destroys them, and each leaves the
// library as it goes.
TMainform::~TMainform() = default;

void TMainform::showEvent(QShowEvent *aEvent)
{
    QWidget::showEvent(aEvent);
    // Restoring a minimised window is no new showing.
    if (aEvent->spontaneous())
        return;
    // The window is not on the screen yet: a window manager has not placed or
    // framed it. FormShow waits until it is, so that the first test window is
    // placed beside where this one really is, and so that an error box it
    // raises opens over a window that is there, not inside this showing.
    FFormShowPending = true;
    if (QWindow *window = windowHandle()) {
        window->removeEventFilter(this);
        window->installEventFilter(this);
        if (!window->isExposed()) {
            // A window that stays unseen (started minimised) still gets its test window.
            QTimer::singleShot(ExposeWaitMs, this, [this] { DoFormShowOnce(); });
            return;
        }
    }
    QMetaObject::invokeMethod(
        this, [this] { DoFormShowOnce(); }, Qt::QueuedConnection);
}

void TMainform::DoFormShowOnce()
{
    if (!FFormShowPending)
        return;
    FFormShowPending = false;
    KX_RunHandler(this, [this] { FormShow(this); });
}

bool TMainform::eventFilter(QObject *aWatched, QEvent *aEvent)
{
    // After the exposure has been handled: the window paints first.
    if (FFormShowPending && aEvent->type() == QEvent::Expose && aWatched == windowHandle()
        && windowHandle()->isExposed())
        QMetaObject::invokeMethod(
            this, [this] { DoFormShowOnce(); }, Qt::QueuedConnection);
    return QWidget::eventFilter(aWatched, aEvent);
}

void TMainform::closeEvent(QCloseEvent *aEvent)
{
    aEvent->accept();
    // The program ends with its main window, whatever test windows are open.
    // exit() rather than quit(): quit() would first close every window, and a
    // test window that refuses its close would keep the program running. The
    // test windows are destroyed with this one instead, leaving the library as
    // they go.
    QCoreApplication::exit(0);
}

void TMainform::resizeEvent(QResizeEvent *aEvent)
{
    QWidget::resizeEvent(aEvent);
    ui->Button1->move(width() - FButton1Right - ui->Button1->width(), ui->Button1->y());
}

void TMainform::Button1Click()
{
    KX_RunHandler(this, [this] { DoShowTestform(); });
}

void TMainform::FormShow(QObject *)
{
    DoShowTestform();
}

void TMainform::DoShowTestform()
{
    auto *form = new TTestform(this);
    // Placed before it is shown: a window manager takes the place as asked,
    // and without one the window would cover this one's button.
    const QRect frame = frameGeometry();
    const QMargins decoration(geometry().left() - frame.left(), geometry().top() - frame.top(),
                              frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
    const QRect available = screen()->availableGeometry();
    const QRect button(ui->Button1->mapToGlobal(QPoint(0, 0)), ui->Button1->size());
    // A caption's height where the frame tells it; where it does not (no window
    // manager, or one that does not say), room for a caption of any usual size.
    const int step = std::max(decoration.top(), 2 * form->fontMetrics().height());
    const QRect place =
        KX_TestformPlace(available, frame, button, form->size().grownBy(decoration),
                         form->minimumHeight() + decoration.top() + decoration.bottom(), FOpened++, step);
    form->move(place.topLeft());
    form->resize(place.size().shrunkBy(decoration));
    form->show(); // not modal: the main window goes on
}
