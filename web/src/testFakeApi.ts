// A stand-in for the command wrapper in component tests: each call is recorded, and answered
// by the function the test put under its name (an unknown command rejects).
export const fake = {
  calls: [] as unknown[][],
  answers: {} as Record<string, (...args: unknown[]) => unknown>,
  reset(answers: Record<string, (...args: unknown[]) => unknown> = {}) {
    this.calls = [];
    this.answers = answers;
  },
  // The arguments of each call of one command, in order.
  of(name: string): unknown[][] {
    return this.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  },
};

export const fakeApi = new Proxy(
  {},
  {
    get:
      (_t, name: string) =>
      (...args: unknown[]) => {
        fake.calls.push([name, ...args]);
        const answer = fake.answers[name];
        return answer ? Promise.resolve().then(() => answer(...args)) : Promise.reject(`unexpected command ${name}`);
      },
  },
);
