/* An empty type, complete so that including headers can use it. */
struct TokenizerWrapper {};
