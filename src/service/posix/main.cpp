// Linux host: serves the control API in the foreground (placeholder until the listener lands).
int main() { return 0; }
