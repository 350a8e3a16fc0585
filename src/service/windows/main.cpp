// Windows host entry point (placeholder until the service host lands).
int main() { return 0; }
