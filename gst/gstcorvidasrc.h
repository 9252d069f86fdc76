/* corvidasrc: a live source of frames from a Corvida camera board. */
#ifndef GST_CORVIDA_SRC_H
#define GST_CORVIDA_SRC_H

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_CORVIDA_SRC (gst_corvida_src_get_type())
G_DECLARE_FINAL_TYPE(GstCorvidaSrc, gst_corvida_src, GST, CORVIDA_SRC, GstPushSrc)

/* Where buffer time stamps come from. */
typedef enum {
    GST_CORVIDA_TIMESTAMP_PIPELINE = 0, /* the pipeline clock when the frame is taken */
    GST_CORVIDA_TIMESTAMP_BOARD = 1,    /* the board's capture time, mapped to running time */
    GST_CORVIDA_TIMESTAMP_CAPTURE = 2,  /* the frame's capture time in the SDK's time base, mapped to running time */
} GstCorvidaTimestampSource;

#define GST_TYPE_CORVIDA_TIMESTAMP_SOURCE (gst_corvida_timestamp_source_get_type())
GType gst_corvida_timestamp_source_get_type(void);

G_END_DECLS

#endif /* GST_CORVIDA_SRC_H */
