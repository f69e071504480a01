#include "uKX_Msg_Placement.h"

#include <algorithm>

namespace {

constexpr int Gap = 8;

// Where a cascade starts, and how far right its windows may go.
struct TOrigin
{
    QRect First;        // the first window of the cascade
    int RightEdge;      // no window of the cascade reaches past it
    bool Lower = false; // later windows keep First's bottom, each lower than the one before
};

// How many windows a cascade from aFirst holds before it starts again.
int DoRunLength(const QRect &aAvailable, const QRect &aFirst, int aStep)
{
    return std::max(0, (aAvailable.bottom() - aStep / 2 - aFirst.bottom()) / aStep) + 1;
}

TOrigin DoChooseOrigin(const QRect &aAvailable, const QRect &aMainFrame, const QRect &aButton, const QSize &aFrame,
                       int aMinHeight, int aStep)
{
    const int top = std::max(aMainFrame.top(), aAvailable.top());
    const int belowButton = aButton.bottom() + 1 + Gap;
    const int left = std::max(aMainFrame.left(), aAvailable.left());

    // Beside the main window.
    const QRect beside(QPoint(aMainFrame.right() + 1 + Gap, top), aFrame);
    if (beside.right() <= aAvailable.right())
        return {beside, aAvailable.right()};
    // Else below the button, or beside the button on either side, over the
    // main window: whichever has room for the longest cascade, so that the
    // most captions show before a cascade starts again over the first.
    // Beside the button a window may start at the top of the screen, as it
    // stays clear of the button at any height; left of it, at the screen's
    // left edge, with room for the cascade to go right.
    TOrigin best{QRect(), 0};
    int bestRun = 0;
    const auto consider = [&](const TOrigin &aOrigin, bool aMustFitAcross) {
        if (aOrigin.First.bottom() > aAvailable.bottom()
            || (aMustFitAcross && aOrigin.First.right() > aOrigin.RightEdge))
            return;
        const int run = DoRunLength(aAvailable, aOrigin.First, aStep);
        if (run > bestRun) {
            best = aOrigin;
            bestRun = run;
        }
    };
    consider({QRect(QPoint(left, belowButton), aFrame), aAvailable.right()}, false);
    consider({QRect(aAvailable.topLeft(), aFrame), aButton.left() - 1 - Gap}, true);
    consider({QRect(QPoint(aButton.right() + 1 + Gap, aAvailable.top()), aFrame), aAvailable.right()}, true);
    if (bestRun > 0)
        return best;
    // Below the button at the height that is left there.
    const int room = aAvailable.bottom() - belowButton + 1;
    if (room >= aMinHeight)
        return {QRect(QPoint(left, belowButton), QSize(aFrame.width(), room)), aAvailable.right(), true};
    // A screen too small for anything else.
    return {QRect(QPoint(left, belowButton), aFrame), aAvailable.right()};
}

} // namespace

QRect KX_TestformPlace(const QRect &aAvailable, const QRect &aMainFrame, const QRect &aButton, const QSize &aFrame,
                       int aMinHeight, int aIndex, int aStep)
{
    aStep = std::max(aStep, 1);
    const TOrigin origin = DoChooseOrigin(aAvailable, aMainFrame, aButton, aFrame, aMinHeight, aStep);
    const QRect &first = origin.First;

    // A cascade goes down a step at a time while the windows fit, and to the
    // right a step at a time while there is room; there it goes back to its
    // left edge and on to the right again, so that no two windows in a row
    // share their left edge and every caption shows its start. Every other
    // cascade starts half a step lower and further right, so that it does not
    // hide the one before exactly. Windows that are already lower than stored
    // go down by getting lower still.
    const int half = aStep / 2;
    const int roomDown = origin.Lower ? std::max(0, (first.height() - aMinHeight - half) / aStep)
                                      : DoRunLength(aAvailable, first, aStep) - 1;
    const int roomRight = std::max(0, origin.RightEdge - first.right());
    const int perRun = roomDown + 1;
    const int shift = (aIndex / perRun) % 2 * half;
    const int inRun = aIndex % perRun;
    const int across = std::max(0, roomRight - shift) / aStep + 1; // places side by side in a run
    QRect place = first.translated(std::min(inRun % across * aStep + shift, roomRight), inRun * aStep + shift);
    if (origin.Lower)
        place.setBottom(std::max(first.bottom(), place.top() + aMinHeight - 1));

    // A window larger than the area keeps its top left corner on the screen.
    place.moveLeft(std::max(aAvailable.left(), std::min(place.left(), aAvailable.right() - place.width() + 1)));
    place.moveTop(std::max(aAvailable.top(), std::min(place.top(), aAvailable.bottom() - place.height() + 1)));
    return place;
}
