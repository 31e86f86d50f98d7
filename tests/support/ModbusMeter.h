#pragma once
// A Modbus RTU meter for tests and benchmarks: pymodbus serving one unit on
// a terminal at 115200 baud, holding registers from 100 times the unit
// upward (mbpoll's reference 3 reads 100 * unit + 3).
#include <string>

inline std::string modbusMeterScript(const std::string& tty, int unit) {
    const std::string base = std::to_string(100 * unit);
    return "from pymodbus.server import StartSerialServer\n"
           "from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext\n"
           "from pymodbus.framer.rtu_framer import ModbusRtuFramer\n"
           "store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(" + base + ", " + base + " + 100))))\n"
           "StartSerialServer(context=ModbusServerContext(slaves={" + std::to_string(unit) + ": store}, single=False),\n"
           "                  framer=ModbusRtuFramer, port='" + tty + "', baudrate=115200)\n";
}
