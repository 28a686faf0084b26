// The split and compare views that the super-resolution output workers
// compose when they deliver straight to the host: the unprocessed picture
// beside the processed one, in the worker's own output record.
//
// Display types: 1 processed left, unprocessed right; 2 the other way round;
// 3 and 4 the central halves of both side by side at one scale (processed
// left for 3, right for 4); 5 the unprocessed picture alone. Types 1 and 2
// get a white divider. Any other type leaves the record alone.
//
// Called by the worker that holds the delivery turn, which alone uses the
// record and the scalers it passes.
#pragma once

class CVideoFrame;
class CPolyphaseScaler;

// Copies luma rows y0 .. y1-1, columns x0 .. x1-1 of `source`'s m_source
// planes (fromSource) or m_picture planes, read at the source record's
// pitch, to (dx, dy) of `destination`'s m_picture planes at its pitch; and
// the chroma rows of every second luma row from y0, (x1 - x0) / 2 bytes from
// (x0 / 2, y0 / 2) to (dx / 2, dy / 2) at half the pitches, V and U alike.
// The rectangle is clipped to both records' pictures (m_info width and
// height); source and destination may be the same picture and overlap.
void CopyRect(const CVideoFrame& source, CVideoFrame& destination, int x0, int y0, int x1, int y1,
              int dx, int dy, bool fromSource);

// Composes display type `type` in the record's m_picture, whose m_info gives
// the output size and pitch, from its m_source, the unprocessed picture of
// inputWidth x inputHeight. At equal sizes the unprocessed part is copied;
// otherwise it is scaled bilinearly into the type's region, luma with
// `luma` and both chroma planes with `chroma`, both configured from the
// input to the output size with the source's strides as their view strides.
void CopySplitScreen(CVideoFrame& frame, int type, int inputWidth, int inputHeight,
                     CPolyphaseScaler& luma, CPolyphaseScaler& chroma);
