#include "services/run.h"

int main() {
  services::Linked linked;
  services::Run(linked);
}
