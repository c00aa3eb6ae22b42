function post_install(desc)
% Octave reads the help of a MEX file from the .m file of the same name in the same
% folder, and pkg puts MEX files in a folder of their own: copy each help file there.
for arch = dir(desc.archprefix)'
  archdir = fullfile(desc.archprefix, arch.name);
  if ~arch.isdir || any(strcmp(arch.name, {'.', '..'}))
    continue;
  end
  for mex = dir(fullfile(archdir, '*.mex'))'
    [~, name] = fileparts(mex.name);
    help_file = fullfile(desc.dir, [name '.m']);
    if exist(help_file, 'file')
      copyfile(help_file, archdir);
    end
  end
end
end
