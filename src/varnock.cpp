/* Program entry point and control API. */
#include <re.h>
#include <cstdio>
#include "varnock.h"

std::atomic<bool> running{true};

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	std::printf("Varnock V. %s\n", VARNOCK_VERSION);
	return 0;
}
