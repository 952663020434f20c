// A library that keeps live state in a global and in a function-local static: the check refuses it.
namespace velto {

int g_calls = 0;

int next_ticket() {
    static int ticket = 0;
    ++g_calls;
    return ++ticket;
}

}  // namespace velto
