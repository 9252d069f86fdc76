/* corvidadeviceprovider: camera boards as GStreamer devices, for
 * GstDeviceMonitor and gst-device-monitor-1.0. */
#ifndef GST_CORVIDA_DEVICE_PROVIDER_H
#define GST_CORVIDA_DEVICE_PROVIDER_H

#include <gst/gst.h>

/* Both types are final, so no other type can derive from them. Their instance structs stay
   incomplete here and are defined in the .c file, which keeps the fields private to it. */
G_BEGIN_DECLS

#define GST_TYPE_CORVIDA_DEVICE_PROVIDER (gst_corvida_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstCorvidaDeviceProvider, gst_corvida_device_provider, GST, CORVIDA_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define GST_TYPE_CORVIDA_DEVICE (gst_corvida_device_get_type())
G_DECLARE_FINAL_TYPE(GstCorvidaDevice, gst_corvida_device, GST, CORVIDA_DEVICE, GstDevice)

G_END_DECLS

#endif /* GST_CORVIDA_DEVICE_PROVIDER_H */
