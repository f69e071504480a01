#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Where the main window puts a new test window: beside the main window where
// the screen has room, else below its button, so that "Dll-Test" stays in
// reach; later windows cascade down and to the right, each one aStep lower
// than the one before so that every caption stays visible, and start again,
// shifted, when the next would leave the screen's available area.
//   aAvailable   the screen's available area
//   aMainFrame   the main window with its frame
//   aButton      the main window's button, in screen coordinates
//   aFrame       the size of the new window with its frame
//   aIndex       how many test windows the main window opened before this one
//   aStep        the cascade step: at least the height of a caption
QPoint KX_TestformPlace(const QRect &aAvailable, const QRect &aMainFrame, const QRect &aButton, const QSize &aFrame,
                        int aIndex, int aStep);
