/* corvidadeviceprovider: every camera board as a GstDevice of class
 * Video/Source, added and removed as boards come and go.
 *
 * Threads: the library's hotplug watcher calls on_board, which adds and
 * removes devices (the base class posts device-added and device-removed on
 * the provider's bus); start lists the boards there on the caller's thread,
 * and the provider's lock keeps the two from adding one board twice. stop
 * returns once no callback runs any more. */
#include "gstcorvidadeviceprovider.h"

#include <string.h>

#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/config_parser.h"
#include "corvida/pixel_layout.h"
#include "corvida_format.h"

GST_DEBUG_CATEGORY_STATIC(corvida_provider_debug);
#define GST_CAT_DEFAULT corvida_provider_debug

/* ---- The device ---- */

struct _GstCorvidaDevice {
    GstDevice parent;
    gchar* serial;      /* text form, the "serial" of corvidasrc */
    gchar* config_path; /* from the search path, NULL when none */
    /* Together with address the key by which find_device knows a plugged-in board; the serial
       number plays no part in it. */
    gchar* port_path;
    guint address;
};

G_DEFINE_TYPE(GstCorvidaDevice, gst_corvida_device, GST_TYPE_DEVICE)

static GstElement* gst_corvida_device_create_element(GstDevice* device, const gchar* name)
{
    GstCorvidaDevice* self = GST_CORVIDA_DEVICE(device);
    /* NULL when no corvidasrc element can be made; otherwise a floating reference goes to the
       caller. */
    GstElement* element = gst_element_factory_make("corvidasrc", name);
    if (element == NULL)
        return NULL;
    g_object_set(element, "serial", self->serial, NULL);
    /* Left unset without a file, so that the element looks for the board's own one when it starts. */
    if (self->config_path != NULL)
        g_object_set(element, "config", self->config_path, NULL);
    return element;
}

static gboolean gst_corvida_device_reconfigure_element(GstDevice* device, GstElement* element)
{
    GstCorvidaDevice* self = GST_CORVIDA_DEVICE(device);
    /* Compared by exact type name; another kind of element is refused before a property is
       touched. */
    if (g_strcmp0(G_OBJECT_TYPE_NAME(element), "GstCorvidaSrc") != 0)
        return FALSE;
    /* Unlike at creation, a NULL path is set too, to clear one left from an earlier device.
       corvidasrc copies both properties when it starts, so a running element keeps its camera
       until restarted. */
    g_object_set(element, "serial", self->serial, "config", self->config_path, NULL);
    return TRUE;
}

static void gst_corvida_device_finalize(GObject* object)
{
    GstCorvidaDevice* self = GST_CORVIDA_DEVICE(object);
    g_free(self->serial);
    g_free(self->config_path);
    g_free(self->port_path);
    G_OBJECT_CLASS(gst_corvida_device_parent_class)->finalize(object);
}

static void gst_corvida_device_class_init(GstCorvidaDeviceClass* klass)
{
    GstDeviceClass* device_class = GST_DEVICE_CLASS(klass);
    device_class->create_element = gst_corvida_device_create_element;
    device_class->reconfigure_element = gst_corvida_device_reconfigure_element;
    G_OBJECT_CLASS(klass)->finalize = gst_corvida_device_finalize;
}

/* GObject zeroes a new instance; device_for fills the fields right after construction. */
static void gst_corvida_device_init(GstCorvidaDevice* self) { (void)self; }

/* The caps of a board's frames from its configuration file, or NULL when
 * the file does not give them. */
static GstCaps* caps_of_config(const gchar* path, const CorvidaBoardIdentity* board)
{
    CameraConfig config;
    memset(&config, 0, sizeof config);
    GstCaps* caps = NULL;
    if (corvida_parse_config(path, &config) == 0) {
        CorvidaCfg cfg;
        memset(&cfg, 0, sizeof cfg);
        CorvidaCameraExtras extras;
        memset(&extras, 0, sizeof extras);
        extras.size = sizeof extras;
        int layout = CORVIDA_LAYOUT_DEFAULT;
        if (corvida_parse_camera_extras(path, &extras) == 0 && extras.pixel_layout[0] != '\0')
            layout = corvida_layout_from_name(extras.pixel_layout);
        CorvidaFrameFormat format;
        const gchar* why = NULL;
        if (Corvida_cfgFromConfig(&config.camera_param, &cfg) == USB_CAMERA_OK && layout >= 0 &&
            corvida_frame_format(&cfg, (guint32)layout, &format, &why)) {
            uint32_t num = 0, den = 1;
            const gboolean rate = Corvida_configFrameRate(&extras, board->generation, board->link, &num, &den) &&
                                  num <= G_MAXINT && den <= G_MAXINT;
            caps = corvida_frame_caps(&format, rate ? (gint)num : 0, rate ? (gint)den : 1);
        } else {
            GST_DEBUG("%s: no caps: %s", path, why != NULL ? why : "no camera geometry");
        }
    }
    corvida_free_config(&config);
    return caps;
}

static GstDevice* device_for(const CorvidaBoardIdentity* board)
{
    CorvidaConfigMatch match;
    const gboolean found = Corvida_findConfigFile(board, &match) == USB_CAMERA_OK;
    GstCaps* caps = found ? caps_of_config(match.path, board) : NULL;
    if (caps == NULL) {
        /* Without a file the frames are not known: any the element makes. */
        GstElementFactory* factory = gst_element_factory_find("corvidasrc");
        caps = gst_caps_new_any();
        if (factory != NULL) {
            for (const GList* t = gst_element_factory_get_static_pad_templates(factory); t != NULL; t = t->next) {
                GstStaticPadTemplate* pad = t->data;
                if (pad->direction == GST_PAD_SRC) {
                    gst_caps_unref(caps);
                    caps = gst_static_pad_template_get_caps(pad);
                }
            }
            gst_object_unref(factory);
        }
    }
    gchar* name = g_strdup_printf("Corvida camera %s (%04x:%04x)", board->serial[0] ? board->serial : "board",
                                  board->vendor_id, board->product_id);
    GstStructure* props = gst_structure_new(
        "corvida-device-properties", "device.api", G_TYPE_STRING, "corvida", "device.serial", G_TYPE_STRING,
        board->serial, "device.vendor.id", G_TYPE_UINT, (guint)board->vendor_id, "device.product.id", G_TYPE_UINT,
        (guint)board->product_id, "device.bus-path", G_TYPE_STRING, board->port_path, "device.bus", G_TYPE_UINT,
        (guint)board->bus, "device.address", G_TYPE_UINT, (guint)board->address, NULL);
    if (found) {
        gst_structure_set(props, "corvida.config", G_TYPE_STRING, match.path, "corvida.config-reason", G_TYPE_STRING,
                          match.reason, NULL);
    }
    GstCorvidaDevice* device = g_object_new(GST_TYPE_CORVIDA_DEVICE, "display-name", name, "device-class",
                                            "Video/Source", "caps", caps, "properties", props, NULL);
    device->serial = g_strdup(board->serial);
    device->config_path = found ? g_strdup(match.path) : NULL;
    device->port_path = g_strdup(board->port_path);
    device->address = board->address;
    g_free(name);
    gst_caps_unref(caps);
    gst_structure_free(props);
    return GST_DEVICE(device);
}

/* ---- The provider ---- */

struct _GstCorvidaDeviceProvider {
    GstDeviceProvider parent;
    int hotplug_id; /* 0 while stopped */
    /* Apart from the object lock, which the base class takes itself while adding or removing a
       device; holding that one there would deadlock. */
    GMutex lock;    /* one change of the device list at a time */
    GList* devices; /* the devices added (references), under lock */
};

G_DEFINE_TYPE(GstCorvidaDeviceProvider, gst_corvida_device_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* gst_corvida_device_provider_probe(GstDeviceProvider* provider)
{
    (void)provider;
    GList* devices = NULL;
    CorvidaBoardIdentity* boards = NULL;
    const int listed = Corvida_listAllBoards(&boards);
    for (int i = 0; !CORVIDA_IS_STATUS(listed) && i < listed; ++i)
        devices = g_list_append(devices, gst_object_ref_sink(device_for(&boards[i])));
    Corvida_freeBoards(boards);
    return devices;
}

/* The device of a board (the same port and address) among those added,
 * with the lock held; borrowed. */
static GstCorvidaDevice* find_device(GstCorvidaDeviceProvider* self, const CorvidaBoardIdentity* board)
{
    for (GList* d = self->devices; d != NULL; d = d->next) {
        GstCorvidaDevice* device = d->data;
        /* A board plugged in again usually gets a new USB address, so it is not taken for the
           device that is leaving. */
        if (device->address == board->address && g_strcmp0(device->port_path, board->port_path) == 0)
            return device;
    }
    return NULL;
}

/* Adds a board's device unless it is there already (the listing at start
 * and an arrival may both name it). */
static void add_board(GstCorvidaDeviceProvider* self, const CorvidaBoardIdentity* board)
{
    /* Held from the search to the insertion, so the two are one step; device_for reads the
       configuration file inside it, and the other thread waits that long. */
    g_mutex_lock(&self->lock);
    if (find_device(self, board) == NULL) {
        GstDevice* device = device_for(board);
        /* This reference is the list's own. The base class takes the floating one when the device
           is added, so each side holds one. */
        self->devices = g_list_prepend(self->devices, gst_object_ref(device));
        gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), device);
    }
    g_mutex_unlock(&self->lock);
}

static void on_board(int event, const CorvidaBoardIdentity* board, void* user)
{
    GstCorvidaDeviceProvider* self = user;
    if (event == CORVIDA_BOARD_ARRIVED) {
        add_board(self, board);
        return;
    }
    g_mutex_lock(&self->lock);
    GstCorvidaDevice* device = find_device(self, board);
    /* A board that left before it was added has no device, and its departure is ignored. */
    if (device != NULL) {
        self->devices = g_list_remove(self->devices, device);
        gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), GST_DEVICE(device));
        /* The list's reference is dropped last, so device stays valid through the base class's
           removal. */
        gst_object_unref(device);
    }
    g_mutex_unlock(&self->lock);
}

static gboolean gst_corvida_device_provider_start(GstDeviceProvider* provider)
{
    GstCorvidaDeviceProvider* self = GST_CORVIDA_DEVICE_PROVIDER(provider);
    /* Watching first, then the boards there now, so that none is missed;
     * the devices are there when start returns. */
    int id = 0;
    const int status = Corvida_registerHotplug(0, on_board, self, &id);
    if (status != USB_CAMERA_OK) {
        GST_WARNING_OBJECT(self, "cannot watch for camera boards: %s", Corvida_statusText(status));
        return FALSE;
    }
    self->hotplug_id = id;
    CorvidaBoardIdentity* boards = NULL;
    const int listed = Corvida_listAllBoards(&boards);
    for (int i = 0; !CORVIDA_IS_STATUS(listed) && i < listed; ++i)
        add_board(self, &boards[i]);
    Corvida_freeBoards(boards);
    return TRUE;
}

static void gst_corvida_device_provider_stop(GstDeviceProvider* provider)
{
    GstCorvidaDeviceProvider* self = GST_CORVIDA_DEVICE_PROVIDER(provider);
    /* Done before taking the lock: this waits for a running on_board, which needs that lock
       itself. */
    if (self->hotplug_id != 0)
        Corvida_deregisterHotplug(self->hotplug_id);
    self->hotplug_id = 0;
    /* The base class drops the devices it was given. */
    g_mutex_lock(&self->lock);
    /* Drops the list's references alone; the NULL below keeps finalize from dropping them again. */
    g_list_free_full(self->devices, gst_object_unref);
    self->devices = NULL;
    g_mutex_unlock(&self->lock);
}

static void gst_corvida_device_provider_finalize(GObject* object)
{
    GstCorvidaDeviceProvider* self = GST_CORVIDA_DEVICE_PROVIDER(object);
    g_list_free_full(self->devices, gst_object_unref);
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(gst_corvida_device_provider_parent_class)->finalize(object);
}

static void gst_corvida_device_provider_class_init(GstCorvidaDeviceProviderClass* klass)
{
    GstDeviceProviderClass* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(corvida_provider_debug, "corvidadeviceprovider", 0, "Corvida camera boards as devices");
    /* The base class calls probe for a listing while the provider is not started; once started it
       answers from the devices added. */
    provider_class->probe = gst_corvida_device_provider_probe;
    provider_class->start = gst_corvida_device_provider_start;
    provider_class->stop = gst_corvida_device_provider_stop;
    G_OBJECT_CLASS(klass)->finalize = gst_corvida_device_provider_finalize;
    gst_device_provider_class_set_static_metadata(provider_class, "Corvida camera board provider", "Video/Source",
                                                  "Lists Corvida USB camera boards and follows them as they are "
                                                  "plugged in and out",
                                                  "Corvida SDK");
}

static void gst_corvida_device_provider_init(GstCorvidaDeviceProvider* self)
{
    self->hotplug_id = 0;
    self->devices = NULL;
    g_mutex_init(&self->lock);
}
