#ifndef PIXELCOUNT_H
#define PIXELCOUNT_H

#include <QImage>
#include <QRect>

// The pixels of `area` in `image` that pass `test`; those outside the image do not count.
inline int countPixels(const QImage &image, const QRect &area, bool (*test)(QRgb))
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += image.rect().contains(x, y) && test(image.pixel(x, y));
    return n;
}

#endif // PIXELCOUNT_H
