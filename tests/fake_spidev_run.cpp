// Runs a command against the fake spidev node, with the terminal's stdio:
//   fake_spidev_run [--node PATH] [--log] -- COMMAND ARGS...
// The node answers mode 0, 8 bits per word, 1000000 Hz; the response bytes
// are 01 02 03 ..., the read bytes 81 82 83 .... With --log, the calls made
// on the node are listed on stderr after the command has finished.
#include "fake_spidev.hpp"

#include <cstdio>
#include <cstring>

extern char **environ;

int main(int argc, char **argv)
{
	fake::Device device;
	device.path = "/dev/spidev0.0";
	for (int i = 0; i < 32; i++) {
		device.response.push_back(static_cast<std::uint8_t>(0x01 + i));
		device.read_data.push_back(static_cast<std::uint8_t>(0x81 + i));
	}
	bool log = false;
	int i = 1;
	for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
		if (std::strcmp(argv[i], "--node") == 0 && i + 1 < argc)
			device.path = argv[++i];
		else if (std::strcmp(argv[i], "--log") == 0)
			log = true;
		else
			break;
	}
	if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
		std::fprintf(stderr, "usage: %s [--node PATH] [--log] -- COMMAND ARGS...\n", argv[0]);
		return 2;
	}

	std::vector<std::string> command(argv + i + 1, argv + argc);
	fake::Options options;
	options.inherit_stdio = true;
	for (char **setting = environ; *setting; setting++)
		options.env.push_back(*setting);

	fake::Result result = fake::run(command[0], command, device, options);
	if (!result.fault.empty())
		std::fprintf(stderr, "fake_spidev_run: %s\n", result.fault.c_str());
	if (log)
		for (const auto &call : result.calls)
			std::fprintf(stderr, "fake_spidev_run: %s\n", call.c_str());
	return result.status;
}
