// Register access over I2C. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::writeReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::writeReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::writeReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::writeReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::writeReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::readReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::readReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::readReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::readReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::readReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::writeSensorReg(uint32_t reg, uint32_t value)
{
    (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::readSensorReg(uint32_t reg, uint32_t* value)
{
    (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::writeReg(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::readReg(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    (void)i2c_address; (void)reg; (void)value; return USB_CAMERA_UNSUPPORTED_ERROR;
}
