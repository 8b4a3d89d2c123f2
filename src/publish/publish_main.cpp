#include "publish/publish.h"

int main(int argc, char** argv) { return Publish_Main(argc, argv); }
