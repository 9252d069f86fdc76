/* The "corvida" GStreamer plugin: the corvidasrc element and the device
 * provider that lists camera boards. */
#include <gst/gst.h>

#include "gstcorvidadeviceprovider.h"
#include "gstcorvidasrc.h"

#ifndef PACKAGE
#define PACKAGE "corvida"
#endif

static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "corvidasrc", GST_RANK_NONE, GST_TYPE_CORVIDA_SRC) &&
           gst_device_provider_register(plugin, "corvidadeviceprovider", GST_RANK_PRIMARY,
                                        GST_TYPE_CORVIDA_DEVICE_PROVIDER);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, corvida, "Corvida camera boards as GStreamer sources",
                  plugin_init, CORVIDA_GST_VERSION, "MIT/X11", "Corvida SDK", "Unknown package origin")
