// The CommonJS form: `require('vorn-engine')` gives the same typed catalogue.
import engine = require('vorn-engine');

export const tokens: number = engine.countTokens('x', engine.Encoding.O200kBase);
export const shell: InstanceType<typeof engine.Shell> = new engine.Shell();
