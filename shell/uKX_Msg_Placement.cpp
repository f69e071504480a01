#include "uKX_Msg_Placement.h"

#include <algorithm>

namespace {

constexpr int Gap = 8;

} // namespace

QPoint KX_TestformPlace(const QRect &aAvailable, const QRect &aMainFrame, const QRect &aButton, const QSize &aFrame,
                        int aIndex, int aStep)
{
    aStep = std::max(aStep, 1);
    // Beside the main window if a window fits there, else below the button.
    QPoint origin(aMainFrame.right() + 1 + Gap, std::max(aMainFrame.top(), aAvailable.top()));
    if (origin.x() + aFrame.width() - 1 > aAvailable.right())
        origin = QPoint(std::max(aMainFrame.left(), aAvailable.left()), aButton.bottom() + 1 + Gap);

    // A cascade goes down a step at a time while the windows fit, and to the
    // right as far as there is room. Every other cascade starts half a step
    // lower and further right, so that it does not hide the one before exactly.
    const int half = aStep / 2;
    const int roomDown = std::max(0, (aAvailable.bottom() - half - (origin.y() + aFrame.height() - 1)) / aStep);
    const int roomRight = std::max(0, aAvailable.right() - (origin.x() + aFrame.width() - 1));
    const int perRun = roomDown + 1;
    const int shift = (aIndex / perRun) % 2 * half;
    const int inRun = aIndex % perRun;
    QPoint place(origin.x() + std::min(inRun * aStep + shift, roomRight), origin.y() + inRun * aStep + shift);

    // A window larger than the area keeps its top left corner on the screen.
    place.setX(std::max(aAvailable.left(), std::min(place.x(), aAvailable.right() - aFrame.width() + 1)));
    place.setY(std::max(aAvailable.top(), std::min(place.y(), aAvailable.bottom() - aFrame.height() + 1)));
    return place;
}
