#include "lib.hpp"

int main() {
    return app::run();
}
