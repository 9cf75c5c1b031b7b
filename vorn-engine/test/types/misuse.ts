// Each line is a mistake the declarations must reject; the package suite expects one error per line
// marked `// error`.
import { Process, Shell, grep, countTokens, FileType, glob } from 'vorn-engine';

grep({ patern: 'x', path: '.' }); // error
grep({ pattern: 'x' }); // error
countTokens(7); // error
glob({ pattern: '*', path: '.', fileType: 4 }); // error
new Process(); // error
new Shell().run({ command: 'x', timeoutMs: '5' }); // error
const t: FileType = FileType.Dir;
const s: string = t; // error
