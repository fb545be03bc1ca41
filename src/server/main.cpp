// The hub's entry point; the start-up sequence arrives with the server.
int main(int, char**) {
  return 0;
}
