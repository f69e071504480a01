#include "uKX_Msg_Mainform.h"
#include "ui_uKX_Msg_Mainform.h"

#include "uKX_Msg_FormSupport.h"
#include "uKX_Msg_LibraryInfo.h"
#include "uKX_Msg_Placement.h"
#include "uKX_Msg_Testform.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdlib>

#if defined(KX_HAVE_XCB)
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

TMainform *Mainform = nullptr;

namespace {

// How long the first test window waits for this one to reach the screen at most.
constexpr int ExposeWaitMs = 2000;

// Whether a window manager places and frames this program's windows after
// they are shown, so that a window's place and frame are known only once it
// is on the screen. On X11 one that follows the desktop standards (EWMH)
// says so on the root window. Without one, and on other platforms (which
// frame a window as it is made, or do not let a program place its windows),
// the place as shown is the place.
bool DoWindowManagerPlaces()
{
#if defined(KX_HAVE_XCB)
    static const bool places = [] {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
        if (!connection)
            return false;
        static const char Name[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof Name - 1, Name), nullptr);
        if (!atom)
            return false;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_get_property_reply_t *property = atom->atom == XCB_ATOM_NONE
            ? nullptr
            : xcb_get_property_reply(connection,
                                     xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool found = property && xcb_get_property_value_length(property) == 4;
        free(property);
        free(atom);
        return found;
    }();
    return places;
#else
    return false;
#endif
}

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
    // Lower, the button would be cut off: below it as much room as above.
    setMinimumHeight(2 * ui->Button1->y() + ui->Button1->height());
    // Which library the test windows drive, for a user without a terminal.
    DoShowLibrary();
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
    // The window is not on the screen yet: a window manager has still to
    // place and frame it. FormShow builds the first test window meanwhile,
    // right after this showing, and the window is shown once this one is on
    // the screen, beside where this one really is. Nothing here waits: this
    // window paints as soon as it is exposed.
    FShowing = true;
    FOnScreen = false;
    FFirstBuilt = false;
    FFirst = nullptr;
    if (QWindow *window = windowHandle()) {
        window->removeEventFilter(this);
        window->installEventFilter(this);
        // Without a window manager to wait for, the place as shown is the place.
        FOnScreen = window->isExposed() || !DoWindowManagerPlaces();
        if (!FOnScreen)
            // A window that stays unseen (started minimised) still gets its test window.
            QTimer::singleShot(ExposeWaitMs, this, [this] { DoOnScreen(); });
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!FShowing || FFirstBuilt)
                return;
            // An error box opens over this window: the test window is not shown yet.
            KX_RunHandler(this, [this] { FormShow(this); });
            FFirstBuilt = true;
            DoShowFirstWhenPlaced();
        },
        Qt::QueuedConnection);
}

void TMainform::DoOnScreen()
{
    FOnScreen = true;
    DoShowFirstWhenPlaced();
}

void TMainform::DoShowFirstWhenPlaced()
{
    if (!FShowing || !FOnScreen || !FFirstBuilt)
        return;
    FShowing = false;
    if (TTestform *form = FFirst) {
        FFirst = nullptr;
        KX_RunHandler(this, [&] { DoPlaceAndShow(form); });
    }
}

bool TMainform::eventFilter(QObject *aWatched, QEvent *aEvent)
{
    // Exposed: placed and framed; the paint follows this event.
    if (FShowing && aEvent->type() == QEvent::Expose && aWatched == windowHandle() && windowHandle()->isExposed())
        DoOnScreen();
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
    DoShowLibrary();
}

void TMainform::DoShowLibrary()
{
    // Across the window below the button, as wide as the window allows.
    const int width = this->width() - 2 * ui->lblLibrary->x();
    ui->lblLibrary->resize(width, ui->lblLibrary->height());
    const QString path = KX_LoadedLibraryPath();
    KX_SetElidedText(ui->lblLibrary, QStringLiteral("Library: ") + (path.isEmpty() ? QStringLiteral("unknown") : path),
                     width);
}

void TMainform::Button1Click()
{
    KX_RunHandler(this, [this] { DoShowTestform(); });
}

void TMainform::FormShow(QObject *)
{
    // Shown once this window is on the screen.
    FFirst = new TTestform(this);
}

void TMainform::DoShowTestform()
{
    DoPlaceAndShow(new TTestform(this));
}

void TMainform::DoPlaceAndShow(TTestform *aForm)
{
    // Placed before it is shown: a window manager takes the place as asked,
    // and without one the window would cover this one's button.
    const QRect frame = frameGeometry();
    const QMargins decoration(geometry().left() - frame.left(), geometry().top() - frame.top(),
                              frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
    const QRect available = screen()->availableGeometry();
    const QRect button(ui->Button1->mapToGlobal(QPoint(0, 0)), ui->Button1->size());
    // A caption's height where the frame tells it; where it does not (no window
    // manager, or one that draws no caption of its own), room for a caption of
    // any usual size.
    const int textHeight = aForm->fontMetrics().height();
    const int step = decoration.top() >= textHeight ? decoration.top() : 2 * textHeight;
    const QRect place =
        KX_TestformPlace(available, frame, button, aForm->size().grownBy(decoration),
                         aForm->minimumHeight() + decoration.top() + decoration.bottom(), FOpened++, step);
    // The client area, not the frame: that is right also for a window whose
    // native window exists already, where move() would put the client area
    // where the frame belongs.
    aForm->setGeometry(place.marginsRemoved(decoration));
    // The test windows stay above the main window, as owned windows do: the
    // window manager raised this one over the older ones and their captions
    // at the click on "Dll-Test". (Without one, nothing was raised.)
    if (DoWindowManagerPlaces())
        for (TTestform *other : findChildren<TTestform *>(Qt::FindDirectChildrenOnly))
            if (other != aForm && other->isVisible())
                other->raise();
    aForm->show(); // not modal: the main window goes on
}
