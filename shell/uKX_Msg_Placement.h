#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Where the main window puts a new test window, and how large, so that
// "Dll-Test" stays in reach: beside the main window where the screen has room,
// else below its button or beside the button on either side, wherever the
// longest cascade fits; where none has room, below the button at a lower
// height, down to aMinHeight. Later windows
// cascade down and to the right, each one aStep lower than the one before so
// that every caption stays visible; where the screen ends on the right they
// go on down from the cascade's left edge, so that no two windows in a row
// stand on one left edge; and they start again, shifted, when the next would
// leave the screen's available area at the bottom.
//   aAvailable   the screen's available area
//   aMainFrame   the main window with its frame
//   aButton      the main window's button, in screen coordinates
//   aFrame       the size of the new window with its frame
//   aMinHeight   the least height of the new window with its frame
//   aIndex       how many test windows the main window opened before this one
//   aStep        the cascade step: at least the height of a caption
// Only a screen too small for the window at its least height leaves the
// button under it.
QRect KX_TestformPlace(const QRect &aAvailable, const QRect &aMainFrame, const QRect &aButton, const QSize &aFrame,
                       int aMinHeight, int aIndex, int aStep);
